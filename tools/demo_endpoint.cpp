/*
 * Connects one end of the demo to the stack: bytes from the link enter it through on_received, and
 * the data it hands to on_data is filed in one process-wide inbox by the id in its tag. Start the
 * endpoint before sending.
 */
#include "demo_endpoint.h"

#include "orvex_host.h"
#include "stream_link.h"

namespace demo {

namespace {

int on_data(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t)
{
    endpoint_inbox().deliver(utag_id(tag), buf, nbytes);
    return 0;
}

int on_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

void on_received(const void* buf, unsigned int n)
{
    Orvex_Stub_NotifyReceivedData(nullptr, const_cast<void*>(buf), n, nullptr);
}

}  // namespace

Inbox& endpoint_inbox()
{
    static Inbox& inbox = *new Inbox;
    return inbox;
}

bool start_endpoint(os_stream_t* stream, long log_level)
{
    Orvex_Stub_LibStartup(0);
    // The chain stops at the first step that fails, so the link is opened only with the callbacks
    // and the write hook in place.
    if (Orvex_Stub_RegisterCallback(on_data, on_event) != E_OK || Orvex_Stub_SetHookDeviceWrite(link_write_hook) != 1 ||
        !link_open(stream, on_received))
        return false;
    if (log_level > 0)
        Orvex_Stub_SetParam(0, CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 0, static_cast<unsigned int>(log_level));
    return true;
}

bool send_without_waiting(unsigned id, const std::vector<uint8_t>& bytes, const uint8_t local[6],
                          const uint8_t dest[6])
{
    const SendOption_T no_wait{ORVEX_SEND_OPTION_SIZE, 0, 0, 0, 0};
    return Orvex_Stub_SendData(0, id, bytes.data(), static_cast<unsigned int>(bytes.size()), local, dest, &no_wait) ==
           1;
}

}  // namespace demo
