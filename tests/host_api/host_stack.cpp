/*
 * Puts a recording device and a gated peer process around the host API loaded by name. A block the
 * stack writes goes through write_hook into the shared Recorder and, once a peer is connected, on
 * to the link. The peer's answers come back through forward_received, which hands them to the
 * stack or holds them while the gate is closed. One mutex guards the Recorder, and one condition
 * variable wakes those who wait for blocks or held bytes. The API must be loaded before a peer
 * connects, since answers enter through it.
 */
#include "host_stack.h"

#include <cstring>

#include "stream_link.h"
#include "test_bytes.h"

namespace {

// What the write hook records and the gate holds. The stack's threads call
// the hook until the process ends, so this is never destroyed.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WireBlock> blocks;
    // Because -2 is the marker, a test cannot make the hook return -2 itself.
    int result_without_peer = -2; // -2: the block size
    bool peer_connected = false;
    bool gate_open = true;
    // Bytes in order of arrival, without the borders between the pieces they came in.
    std::vector<uint8_t> held;
};
Recorder& rec()
{
    static Recorder* r = new Recorder;
    return *r;
}

using test_bytes::le16;
using test_bytes::le32;

void forward_received(const void* buf, unsigned int n)
{
    {
        std::lock_guard<std::mutex> lock(rec().mutex);
        if (!rec().gate_open) {
            const auto* p = static_cast<const uint8_t*>(buf);
            rec().held.insert(rec().held.end(), p, p + n);
            rec().changed.notify_all();
            return;
        }
    }
    // Called after the lock has ended: if the stack wrote from inside this call, write_hook would
    // lock the same mutex, which is not recursive.
    host_api().NotifyReceivedData(nullptr, const_cast<void*>(buf), n, nullptr);
}

}  // namespace

bool HostApi::load()
{
    // By name on Windows; on POSIX from the folder of the OS layer, which is
    // also this program's (a sanitizer's loader would not search ours).
    lib = os_library_open_sibling(reinterpret_cast<const void*>(&os_library_open), ORVEX_WIN32_FILE);
    LibStartup = reinterpret_cast<Orvex_Stub_LibStartup_fn>(os_library_symbol(lib, "Orvex_Stub_LibStartup"));
    LibShutdown = reinterpret_cast<Orvex_Stub_LibShutdown_fn>(os_library_symbol(lib, "Orvex_Stub_LibShutdown"));
    SetParam = reinterpret_cast<Orvex_Stub_SetParam_fn>(os_library_symbol(lib, "Orvex_Stub_SetParam"));
    GetParam = reinterpret_cast<Orvex_Stub_GetParam_fn>(os_library_symbol(lib, "Orvex_Stub_GetParam"));
    RegisterCallback =
        reinterpret_cast<Orvex_Stub_RegisterCallback_fn>(os_library_symbol(lib, "Orvex_Stub_RegisterCallback"));
    SetHookDeviceWrite =
        reinterpret_cast<Orvex_Stub_SetHookDeviceWrite_fn>(os_library_symbol(lib, "Orvex_Stub_SetHookDeviceWrite"));
    NotifyReceivedData =
        reinterpret_cast<Orvex_Stub_NotifyReceivedData_fn>(os_library_symbol(lib, "Orvex_Stub_NotifyReceivedData"));
    SendData = reinterpret_cast<Orvex_Stub_SendData_fn>(os_library_symbol(lib, "Orvex_Stub_SendData"));
    // True when all eight lookups gave an address. After false, some pointers may be set and
    // others null, so the table must not be used.
    return LibStartup && LibShutdown && SetParam && GetParam && RegisterCallback && SetHookDeviceWrite &&
           NotifyReceivedData && SendData;
}

HostApi& host_api()
{
    // One table for the process: each test's load fills it again, and the peer's answers go in
    // through the same pointers.
    static HostApi api;
    return api;
}

namespace wire {

// Records the block in any case, even when the result will be a failure, so tests can see what was
// offered.
int write_hook(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData)
{
    WireBlock block;
    const auto* p = static_cast<const uint8_t*>(buf);
    block.bytes.assign(p, p + nbyte);
    // A pointer that is not null must lead to a whole descriptor, since its full size is copied.
    if (dwData != nullptr) {
        block.has_descriptor = true;
        std::memcpy(&block.descriptor, dwData, sizeof block.descriptor);
    }
    bool connected;
    int result;
    {
        std::lock_guard<std::mutex> lock(rec().mutex);
        rec().blocks.push_back(std::move(block));
        rec().changed.notify_all();
        connected = rec().peer_connected;
        // With the marker -2 a block of 260 bytes returns 260; any other setting is returned as it
        // stands.
        result = rec().result_without_peer == -2 ? static_cast<int>(nbyte) : rec().result_without_peer;
    }
    // Outside the lock, because forward_received needs the same mutex to take in the peer's
    // answer.
    return connected ? link_write_hook(dev, buf, nbyte, dwData) : result;
}

std::vector<WireBlock> blocks()
{
    // Returns a copy, as the stack's threads may add blocks while the caller reads.
    std::lock_guard<std::mutex> lock(rec().mutex);
    return rec().blocks;
}

void set_result_without_peer(int result)
{
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().result_without_peer = result;
}

// The predicate runs with the mutex held, so it must look at its argument and not call blocks(),
// which would lock again. Blocks recorded earlier count too; false means the limit passed.
bool wait_until(bool (*pred)(const std::vector<WireBlock>&), std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(rec().mutex);
    return rec().changed.wait_for(lock, limit, [&] { return pred(rec().blocks); });
}

}  // namespace wire

namespace peer {

// False when the process does not start, in which case the hook goes on answering by itself, or
// when the link does not open.
bool connect()
{
    os_stream_t* stream = nullptr;
    // The orvex tool's simulated device, on the stream as its address.
    static const char* const args[] = {"sim", "-q", "--"};
    os_process_t* child = os_process_start_connected(ORVEX_PEER_FILE, 3, args, &stream);
    if (child == nullptr)
        return false;
    // The peer ends at end of stream, when this process ends.
    os_process_release(child);
    {
        std::lock_guard<std::mutex> lock(rec().mutex);
        rec().peer_connected = true;
    }
    return link_open(stream, forward_received);
}

void close_gate()
{
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().gate_open = false;
}

void open_gate()
{
    std::vector<uint8_t> held;
    {
        std::lock_guard<std::mutex> lock(rec().mutex);
        rec().gate_open = true;
        // Taken out under the lock and delivered after it, for the same reason as in
        // forward_received. The swap leaves nothing held, so a second call delivers nothing.
        held.swap(rec().held);
    }
    if (!held.empty())
        host_api().NotifyReceivedData(nullptr, held.data(), static_cast<unsigned int>(held.size()), nullptr);
}

size_t held_bytes()
{
    std::lock_guard<std::mutex> lock(rec().mutex);
    return rec().held.size();
}

bool wait_held(size_t at_least, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(rec().mutex);
    // Counts bytes, not frames: at_least 1 is met by the first piece of an answer.
    return rec().changed.wait_for(lock, limit, [&] { return rec().held.size() >= at_least; });
}

}  // namespace peer

std::vector<PhysicalDataFrame> physical_data_frames(const std::vector<WireBlock>& blocks)
{
    // AB FE, version/type (data: 3), length L, 8 tag bytes (6 of address), L payload bytes, CRC, EF CF.
    std::vector<PhysicalDataFrame> frames;
    for (const auto& b : blocks) {
        const auto& f = b.bytes;
        // Keeps a block that is exactly one data frame and skips others, such as control frames.
        // The 16 fixed bytes are checked first, so f[3] can be read; L = 244 then asks for a block
        // of 260 bytes. The CRC is not compared.
        if (f.size() < 16 || f[0] != 0xAB || f[1] != 0xFE || (f[2] >> 3) != 3 || f.size() != 16u + f[3])
            continue;
        PhysicalDataFrame frame;
        frame.address.assign(f.begin() + 4, f.begin() + 10);
        frame.payload.assign(f.begin() + 12, f.begin() + 12 + f[3]);
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<SessionDataFrame> session_data_frames(const std::vector<PhysicalDataFrame>& frames)
{
    // CC AA, version/type (data: 3), offset 16, length L, packet id, count, task id, task size, L bytes, CRC, FF EE.
    std::vector<uint8_t> s;
    // A session frame may span several physical ones: 1024 payload bytes make 1044, more than the
    // one-byte length L can hold. The payloads are therefore joined before parsing.
    for (const auto& f : frames)
        s.insert(s.end(), f.payload.begin(), f.payload.end());
    std::vector<SessionDataFrame> out;
    size_t at = 0;
    while (at + 20 <= s.size()) {
        // Moves on byte by byte until the next start mark, so stray bytes do not end the search.
        if (s[at] != 0xCC || s[at + 1] != 0xAA) {
            ++at;
            continue;
        }
        const unsigned type = s[at + 2] >> 3;
        // Frames of other types are taken as 20 bytes without payload and stepped over.
        const size_t length = type == 3 ? le16(s, at + 4) : 0;
        // The last frame is not complete yet. Stopping here lets wait_until call this on a stream
        // that is still being written.
        if (at + 20 + length > s.size())
            break;
        if (type == 3) {
            SessionDataFrame d;
            d.packet_id = le16(s, at + 6);
            d.packet_count = le16(s, at + 8);
            d.task_id = le16(s, at + 10);
            d.task_size = le32(s, at + 12);
            d.payload.assign(s.begin() + static_cast<long>(at) + 16, s.begin() + static_cast<long>(at + 16 + length));
            out.push_back(std::move(d));
        }
        at += 20 + length;
    }
    return out;
}

std::vector<uint8_t> test_message(size_t size) { return test_bytes::pattern(size); }
