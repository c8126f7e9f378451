// The physical send path: framed writes cut into data frames, paced by the
// flow control, and unframed writes passed through.
#include "hal_p1_state.h"
#include "trace_fields.h"

using namespace hal_p1_state;

static const u_int32_t kSendPermitWaitMs = 5000;

// Serialises framed and unframed writes, so that the physical frames of one
// write reach the channel layer back to back. Lives as long as the process:
// a writer may come after close.
static os_critical_section_t* tx_lock()
{
    static os_critical_section_t* const lock = os_cs_create();
    return lock;
}

static int write_unframed(const u_int64_t chan_id, const void* buf, unsigned int nbytes, unsigned int* dwData)
{
    IO_HANDLE_T* io = channel();
    if (io == nullptr)
        return E_ERROR;
    os_cs_guard lock(tx_lock());
    return io->write(chan_id, buf, nbytes, dwData, 0);
}

int hal_p1_write(const u_int64_t chan_id, const void* buf, unsigned int nbytes, unsigned int* dwData, int bskip)
{
    __cxx_utils_log_print(CXX_LOG_VERBOSE, P1_HAL_TAG,
                          "[%s] TRACE : %s( chan_id = %llu, buf = %p, nbytes = %u, *dwData = 0x%08X, bskip = %d )",
                          __func__, __func__, static_cast<unsigned long long>(chan_id), buf, nbytes,
                          dwData != nullptr ? *dwData : 0u, bskip);
    if (bskip != 0)
        return write_unframed(chan_id, buf, nbytes, dwData);
    // The frames' destination comes from the descriptor.
    if (dwData == nullptr)
        return E_ERROR;

    // One packet size for the whole write, whatever a concurrent set does.
    const u_int32_t packetsize = ORVEX_WORD_LOAD(_hal_p1_config.u8packetsize);
    const u_int32_t count = nbytes / packetsize + (nbytes % packetsize != 0 ? 1 : 0);
    const auto* bytes = static_cast<const u_int8_t*>(buf);
    u_int8_t mac[6];
    utag_copy_mac(chan_id, mac);

    // The frames of one write go out back to back: the peer joins the
    // payloads per address, and another writer's frame in between (an
    // acknowledgement from the receive thread) would corrupt both.
    os_cs_guard lock(tx_lock());
    u_int32_t offset = 0;
    u_int32_t remaining = nbytes;
    u_int32_t number = 0;
    while (remaining != 0) {
        const u_int32_t len = remaining < packetsize ? remaining : packetsize;
        if (ORVEX_WORD_LOAD(_hal_p1_config.u8DevicconnectState) == 0) {
            os_yield();
            break;
        }
        u_int32_t waited = TRACE_WAIT_TIMEOUT;
        if (ORVEX_WORD_LOAD(_g_bEnableFlowCtrl)) {
            __cxx_utils_log_print(CXX_LOG_DEBUG, P1_HAL_TAG, "[%s] [!] Sending processor flow control is **** ON ****!",
                                  __func__);
            waited = trace_wait_code(os_event_wait(g_hEvtSendReady, kSendPermitWaitMs));
            __cxx_utils_log_print(CXX_LOG_INFO, P1_HAL_TAG, "[%s] [!] Sending processor continue ... 0x%08X, %s", __func__,
                                  waited, waited == TRACE_WAIT_TIMEOUT ? "TIMEOUT" : "SIGNALED");
        }
        if (p1_log_on(CXX_LOG_INFO))
            __cxx_utils_log_print(CXX_LOG_INFO, P1_HAL_TAG,
                                  "[%s] \ntime[%d]***<P1>P1 packet send [" TRACE_MAC_FMT "]id:%d-P1packID:%d:%d,len=%d***\n",
                                  __func__, static_cast<int>(SYSClock()), TRACE_MAC_ARGS(mac),
                                  static_cast<int>(utag_id(chan_id)), static_cast<int>(number),
                                  static_cast<int>(count), static_cast<int>(len));
        ++number;
        p1_packet_send_dataframe(&_p1_interface, chan_id, bytes + offset, static_cast<u_int16_t>(len), dwData);
        // Kept on purpose: a yield after each frame, and a second one between
        // the frames of a longer write on the channel g_deviceIdx names for
        // the radio link, let the other threads (the receive side with its
        // acknowledgements and warning frames) run between frames. They set
        // the pace a device sees, at about a microsecond a frame.
        os_yield();
        if (ORVEX_WORD_LOAD(_g_bEnableFlowCtrl) && waited == TRACE_WAIT_OBJECT_0) {
            // A permit that came in while this frame was sent is dropped: the
            // next frame waits for a warning frame sent after this one.
            os_event_reset(g_hEvtSendReady);
            __cxx_utils_log_print(CXX_LOG_INFO, P1_HAL_TAG, "[%s] [X] Lock sending processor.", __func__);
        }
        if (g_deviceIdx[CHANNEL_ID_BT_UART] == static_cast<signed char>(utag_channel(chan_id)) && count > 1)
            os_yield();
        offset += len;
        remaining = nbytes - offset;
    }
    return static_cast<int>(nbytes);
}

