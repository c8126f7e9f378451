// Makes the captures the decoder and the dissector are compared on: the
// whole stack in this process against the scripted remote device, a
// message of several windows each way, every block the stack writes
// recorded as outbound and every block pushed through the read hook as
// inbound. The device also sends a warning control frame and a few bytes
// outside any frame.
//
//   capture_scenario CLEAN.pcapng DAMAGED.pcapng [RECUT.pcapng]
//
// DAMAGED holds the same blocks with two bits flipped: one in the payload
// of a session data frame the device sent (a session checksum failure) and
// one in the header of the last physical frame the stack sent (a physical
// checksum failure). RECUT holds the same bytes with every run of inbound
// blocks cut again into reads of 97 bytes, as a serial port hands them
// over, so frames span packets.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "capture/pcapng.h"
#include "frame_scan.h"
#include "session_fixture.h"

using namespace session_test;
namespace cap = orvex::capture;

namespace {

struct block {
    cap::direction dir;
    std::uint64_t timestamp_us;
    Bytes bytes;
};

std::uint64_t now_us()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// A physical control frame of device frame type 20 (a warning).
Bytes warning_frame(std::uint8_t warning)
{
    Bytes f = {P1_START_MAGIC & 0xFF, P1_START_MAGIC >> 8, P1_PROTOCOL_VERSION, 20, warning, 0, 0, 0, 0, 0, 0, 0};
    const unsigned crc = p1_frame_header_crc(f.data());
    f.insert(f.end(), {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8), P1_END_MAGIC & 0xFF,
                       P1_END_MAGIC >> 8});
    return f;
}

// A block that starts with a whole physical data frame.
bool starts_physical_data(const Bytes& b)
{
    const frame_candidate c = p1_frame_classify(b.data(), 0, static_cast<u_int32_t>(b.size()));
    return !b.empty() && c.verdict == FRAME_OK && c.type == eFrameType_Data;
}

// A physical data frame whose payload starts a session data frame, whole or
// continued in the frames that follow.
bool carries_session_data_start(const Bytes& b)
{
    if (!starts_physical_data(b) || b[3] < P2_FRAME_OVERHEAD)
        return false;
    const frame_candidate c = p2_frame_classify(b.data() + 12, 0, b[3], ORVEX_SESSION_SWAP_SIZE);
    return (c.verdict == FRAME_OK || c.verdict == FRAME_NEED_MORE) && c.type == eFrameType_Data;
}

// The two damages; false if the exchange has no frame of either kind.
bool damage(std::vector<block>& blocks)
{
    bool payload = false, header = false;
    for (auto& b : blocks) {
        // Inside the session payload of the first device data frame that
        // starts a block: bytes 12-27 are the session header.
        if (b.dir == cap::direction::inbound && b.bytes.size() > 40 && carries_session_data_start(b.bytes)) {
            b.bytes[12 + 16 + 8] ^= 0x10;
            payload = true;
            break;
        }
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (it->dir == cap::direction::outbound && starts_physical_data(it->bytes)) {
            it->bytes[6] ^= 0x01; // an address byte, under the header checksum
            header = true;
            break;
        }
    }
    return payload && header;
}

std::vector<block> recut(const std::vector<block>& blocks)
{
    std::vector<block> out;
    std::vector<block> run;
    auto flush = [&] {
        Bytes bytes;
        std::vector<std::uint64_t> stamp; // of the block each byte came in
        for (const auto& b : run)
            for (auto byte : b.bytes) {
                bytes.push_back(byte);
                stamp.push_back(b.timestamp_us);
            }
        for (std::size_t at = 0; at < bytes.size(); at += 97) {
            const std::size_t n = std::min<std::size_t>(97, bytes.size() - at);
            out.push_back({cap::direction::inbound, stamp[at + n - 1],
                           Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n))});
        }
        run.clear();
    };
    for (const auto& b : blocks) {
        if (b.dir == cap::direction::inbound) {
            run.push_back(b);
            continue;
        }
        flush();
        out.push_back(b);
    }
    flush();
    return out;
}

bool write_capture(const char* path, const std::vector<block>& blocks)
{
    try {
        auto w = cap::capture_writer::open(path, "scripted-device");
        for (const auto& b : blocks)
            w->write_block(b.dir, b.bytes.data(), b.bytes.size(), b.timestamp_us);
        return w->good();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: capture_scenario CLEAN.pcapng DAMAGED.pcapng [RECUT.pcapng]\n");
        return 64;
    }
    CxSetLogPriority(CXX_LOG_SILENT);
    std::shared_ptr<cap::capture_writer> writer;
    try {
        writer = cap::capture_writer::open(argv[1], "scripted-device");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 74;
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<block> blocks;
    std::size_t inbound_bytes = 0;

    IO_HANDLE_T* table = hal_p2_register(host_data, host_event, 0);
    if (table == nullptr || table->open(0, nullptr) != E_OK)
        return 1;
    remote::RemoteDevice device;
    if (!device.attach())
        return 1;
    device.set_wire_tap([&](bool inbound, const u_int8_t* bytes, size_t n) {
        const auto dir = inbound ? cap::direction::inbound : cap::direction::outbound;
        std::lock_guard<std::mutex> lock(mutex);
        const std::uint64_t ts = now_us();
        writer->write_block(dir, bytes, n, ts);
        blocks.push_back({dir, ts, Bytes(bytes, bytes + n)});
        if (inbound)
            inbound_bytes += n;
        arrived.notify_all();
    });

    // Host to device: five packets, two windows.
    const Bytes outgoing = pattern(5000, 1);
    Options o;
    o.packet_size = 1024;
    WriteParam_T p = write_param(o);
    const int sent = table->write(host_tag(7), outgoing.data(), static_cast<unsigned>(outgoing.size()),
                                  reinterpret_cast<unsigned int*>(&p), 0);
    const bool device_got = device.wait_until([&] { return !device.messages().empty(); });

    // Device to host: six packets, two windows.
    const Bytes incoming = pattern(6000, 2);
    const bool acked = device.send_message(remote::kDeviceAddress, 9, incoming, 1024);
    const u_int64_t from_device = utag_make(remote::kDeviceAddress, 9, 0);
    const bool host_got = host().wait([&](const std::vector<Delivery>& all) {
        return Host::bytes_in(all, from_device) >= incoming.size();
    });

    // A warning, then bytes outside any frame, in one read.
    Bytes extra = warning_frame(1);
    for (char c : std::string("noise"))
        extra.push_back(static_cast<std::uint8_t>(c));
    std::size_t before;
    {
        std::lock_guard<std::mutex> lock(mutex);
        before = inbound_bytes;
    }
    device.deliver(extra);
    bool extra_seen;
    {
        std::unique_lock<std::mutex> lock(mutex);
        extra_seen = arrived.wait_for(lock, std::chrono::seconds(5),
                                      [&] { return inbound_bytes >= before + extra.size(); });
    }

    device.detach();
    table->close();
    if (sent < 0 || !device_got || !acked || !host_got || !extra_seen) {
        std::fprintf(stderr, "capture_scenario: exchange failed (sent %d, device %d, acked %d, host %d)\n", sent,
                     device_got, acked, host_got);
        return 1;
    }

    std::vector<block> damaged;
    {
        std::lock_guard<std::mutex> lock(mutex);
        damaged = blocks;
    }
    const std::vector<block> recut_blocks = recut(damaged);
    if (!damage(damaged)) {
        std::fprintf(stderr, "capture_scenario: no frame to damage\n");
        return 1;
    }
    if (!write_capture(argv[2], damaged) || (argc == 4 && !write_capture(argv[3], recut_blocks)))
        return 74;
    return 0;
}
