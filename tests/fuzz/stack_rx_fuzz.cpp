// The whole receive path with the stack running: each input goes to the
// stack through the virtual device's read hook, as a host hands over what
// its transport received. Input: [mode][bytes]. Mode bit 0 clear: the
// bytes are the wire stream. Set: they are one peer's session stream
// (checksums rewritten, so mutations reach the reassembly), carried in
// physical frames from the address that mode bits 1-2 select. The physical and session layers parse it on
// their own threads. After each input a resync is sent (bytes that settle
// any frame start left open at either layer, then a one-packet message of
// a fresh number); the stack must deliver that message within a bound, so
// no input can wedge reception. Every delivery to the host is checked:
// readable bytes of a sane size, with the attribute word or descriptor the
// host is promised.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "frame_fixup.h"
#include "fuzz_check.h"
#include "hal_p2.h"
#include "orvex_host.h"
#include "stack_frames.h"

namespace {

const uint8_t kSyncAddress[6] = {0x5E, 0x4C, 0x3A, 0x28, 0x16, 0x04};
const uint8_t kPeerAddresses[4][6] = {
    {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
    {0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};
const char kSyncText[] = "resync";
const auto kSyncBound = std::chrono::seconds(20);

struct Deliveries {
    std::mutex mutex;
    std::condition_variable arrived;
    unsigned sync_task = 0;
    Bytes sync_payload;
    bool sync_seen = false;
    unsigned long delivered = 0;
};
// Used by the stack's threads until the process ends: never destroyed.
Deliveries& deliveries()
{
    static Deliveries* d = new Deliveries;
    return *d;
}

int on_data(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    FUZZ_CHECK(nbytes < P2_SWAP_SIZE, "a delivery of %u bytes", nbytes);
    FUZZ_CHECK(buf != nullptr || nbytes == 0, "%u bytes at a null address", nbytes);
    FUZZ_CHECK(dwData != 0, "a delivery without its attribute word or descriptor");
    // Every byte handed over must be readable (the sanitizer sees the reads).
    const auto* bytes = static_cast<const uint8_t*>(buf);
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < nbytes; ++i)
        sum = sum + bytes[i];
    if (tag == 0) {
        const auto* attr = reinterpret_cast<const data_attribute_t*>(dwData);
        FUZZ_CHECK(attr->u8SupportCRC == 1 && attr->u8SupportP1 == 1 && attr->u8SupportP2 == 1 &&
                       attr->u8MoreData == 0 && attr->u32TotalTaskDataSize == 0,
                   "attribute word of stray bytes");
    }
    Deliveries& d = deliveries();
    std::lock_guard<std::mutex> lock(d.mutex);
    ++d.delivered;
    if (utag_id(tag) == d.sync_task && utag_mac(tag) == utag_mac(utag_make(kSyncAddress, 0, 0)) &&
        nbytes == d.sync_payload.size() && std::memcmp(bytes, d.sync_payload.data(), nbytes) == 0) {
        const auto* desc = reinterpret_cast<const TASK_DESC_T*>(dwData);
        FUZZ_CHECK(desc->tPktDesc.u16PacketCnt == 1 && desc->u32TaskDataSize == nbytes,
                   "descriptor of a one-packet message");
        d.sync_seen = true;
        d.arrived.notify_all();
    }
    return 0;
}

int on_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

// The stack's answers (acknowledgements) go nowhere.
int on_write(struct device*, const void*, unsigned int nbyte, unsigned int*) { return static_cast<int>(nbyte); }

void start_stack_once()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    FUZZ_CHECK(Orvex_Stub_LibStartup(0) == 1, "start-up");
    FUZZ_CHECK(Orvex_Stub_RegisterCallback(on_data, on_event) == E_OK, "registration");
    FUZZ_CHECK(Orvex_Stub_SetHookDeviceWrite(on_write) == 1, "hooks");
}

void notify(const Bytes& bytes)
{
    if (bytes.empty())
        return;
    Bytes copy(bytes);
    FUZZ_CHECK(Orvex_Stub_NotifyReceivedData(nullptr, copy.data(), static_cast<unsigned>(copy.size()), nullptr) == 1,
               "the read hook refused bytes");
}

// Settles whatever frame start the input left open: at the physical layer
// (bytes enough for its longest frame), then in the session stream of the
// resync address (bytes enough for a data frame of the largest packet
// size); then the message itself.
Bytes resync_bytes(unsigned task, const Bytes& payload)
{
    Bytes wire(16 + 255 + 16, 0);
    Bytes session(20 + 1024 + 20, 0);
    const Bytes frame = session_data_frame(payload, 0, 1, task, static_cast<uint32_t>(payload.size()));
    session.insert(session.end(), frame.begin(), frame.end());
    const Bytes framed = physical_data_frames(session, kSyncAddress);
    wire.insert(wire.end(), framed.begin(), framed.end());
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    start_stack_once();
    static unsigned number = 0;
    number = (number + 1) & UTAG_ID_MASK;
    Bytes payload(kSyncText, kSyncText + sizeof kSyncText - 1);
    for (int i = 0; i < 4; ++i)
        payload.push_back(static_cast<uint8_t>(number >> (8 * i)));
    {
        Deliveries& d = deliveries();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.sync_task = number;
        d.sync_payload = payload;
        d.sync_seen = false;
    }

    const uint8_t mode = size != 0 ? data[0] : 0;
    Bytes bytes(data + (size != 0 ? 1 : 0), data + size);
    if (mode & 1) {
        fix_up_session_frames(bytes);
        bytes = physical_data_frames(bytes, kPeerAddresses[(mode >> 1) & 3]);
    }
    notify(bytes);
    notify(resync_bytes(number, payload));

    Deliveries& d = deliveries();
    std::unique_lock<std::mutex> lock(d.mutex);
    const bool seen = d.arrived.wait_for(lock, kSyncBound, [&] { return d.sync_seen; });
    FUZZ_CHECK(seen, "the message after the input was not delivered within %lld s",
               static_cast<long long>(kSyncBound.count()));
    return 0;
}
