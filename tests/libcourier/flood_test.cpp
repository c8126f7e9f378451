// Floods through the read hook, as a hostile or broken peer sends them:
// garbage, frames declaring the largest lengths, frames cut off, and
// thousands of multi-packet tasks that never complete. Whatever the flood,
// the receive caches stay within their limits, hold nothing of it once
// their data time-outs have passed, and good messages still get through.
// A flood faster than the receive threads parse is held to a cap, and what
// it overflows is dropped and counted.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <string>

#include "debug_capture.h"
#include "dll_cache.h"
#include "hal_channel.h"
#include "os.h"
#include "os_test_clock.h"
#include "p1_physical.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using remote::RemoteDevice;

const unsigned kPeers = 4000;
const u_int8_t kPeerD[6] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6};

// Flood peer i; peer 0 is also the sender of the good messages afterwards.
void peer_address(unsigned i, u_int8_t address[6])
{
    const u_int8_t bytes[6] = {0x02, 0x7E, 0x00, 0x00, static_cast<u_int8_t>(i >> 8), static_cast<u_int8_t>(i)};
    std::memcpy(address, bytes, 6);
}

Bytes data_frame(unsigned task, unsigned id, unsigned count, u_int32_t total, const Bytes& payload)
{
    TASK_DESC_T desc = {};
    desc.tPktDesc = {static_cast<u_int16_t>(id), static_cast<u_int16_t>(count), static_cast<u_int16_t>(task)};
    desc.u32TaskDataSize = total;
    return RemoteDevice::session_data_frame(desc, payload);
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// ---- The floods: the bytes handed to the read hook, in blocks of a few KiB
// as a transport reads them.
using Flood = std::vector<Bytes>;

Flood in_blocks(const Bytes& stream, size_t block = 4096)
{
    Flood blocks;
    for (size_t at = 0; at < stream.size(); at += block)
        blocks.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + block));
    return blocks;
}

Bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& byte : b)
        byte = static_cast<u_int8_t>(random());
    return b;
}

Flood garbage_without_magics()
{
    Bytes b = random_bytes(256 * 1024, 1);
    for (auto& byte : b)
        if (byte == 0xAB || byte == 0xCC) // no frame of either protocol can start
            byte = 0x00;
    return in_blocks(b);
}

// Random bytes strewn with both protocols' start and end magics and valid
// version bits, so that the parsers keep finding candidates that fail late.
Flood garbage_with_magics()
{
    Bytes b = random_bytes(256 * 1024, 2);
    std::mt19937 random(3);
    static const u_int8_t kMarks[][3] = {{0xAB, 0xFE, 0x19}, {0xAB, 0xFE, 0x01}, {0xEF, 0xCF, 0x00},
                                         {0xCC, 0xAA, 0x19}, {0xCC, 0xAA, 0x01}, {0xFF, 0xEE, 0x00}};
    for (size_t at = 0; at + 3 < b.size(); at += 8 + random() % 64) {
        const auto& mark = kMarks[random() % 6];
        std::memcpy(&b[at], mark, mark[2] != 0 ? 3 : 2);
    }
    return in_blocks(b);
}

// Physical frame starts declaring 255 payload bytes that never come, then
// session frames in good physical frames declaring the largest lengths: a
// payload above the packet size, a payload of exactly the packet size cut
// off after its header, and tasks of 4 GiB and 65 535 packets behind one
// ordinary unfinished task that makes the cache's count non-zero.
Flood huge_declared_lengths()
{
    Bytes stream;
    u_int8_t address[6];
    peer_address(0, address);
    const Bytes longest = RemoteDevice::physical_frames(Bytes(255, 0x5A), address, 255);
    for (int i = 0; i < 2000; ++i)
        stream.insert(stream.end(), longest.begin(), longest.begin() + 16);

    append(stream, RemoteDevice::physical_frames(data_frame(1, 0, 2, 2048, pattern(1024)), address));
    Bytes too_long = data_frame(2, 0, 1, 100, pattern(100));
    too_long[4] = too_long[5] = 0xFF; // a payload of 65 535 bytes
    const Bytes full_size = data_frame(3, 0, 2, 2048, pattern(1024));
    for (unsigned i = 0; i < kPeers; ++i) {
        peer_address(i, address);
        append(stream, RemoteDevice::physical_frames(data_frame(4, 0, 2, 0xFFFFFFFFu, pattern(300)), address));
        append(stream, RemoteDevice::physical_frames(data_frame(5, 0, 0xFFFF, 0xFFFFFFFFu, pattern(300)), address));
        append(stream, RemoteDevice::physical_frames(too_long, address));
        // Last, since it holds back whatever this peer sends after it.
        append(stream, RemoteDevice::physical_frames(Bytes(full_size.begin(), full_size.begin() + 20), address));
    }
    return in_blocks(stream);
}

// One peer whose frames are all cut off at random points: at the physical
// layer, and therefore inside the session frames they carry.
Flood half_frames_from_one_peer()
{
    Bytes stream;
    u_int8_t address[6];
    peer_address(0, address);
    std::mt19937 random(4);
    for (unsigned i = 0; i < kPeers; ++i) {
        const Bytes frames = RemoteDevice::physical_frames(data_frame(i, 0, 1, 300, pattern(300, i)), address);
        stream.insert(stream.end(), frames.begin(), frames.begin() + 1 + random() % (frames.size() - 1));
    }
    return in_blocks(stream);
}

// Many peers, each leaving the first 12 bytes of a session data frame.
Flood half_frames_from_many_peers()
{
    const Bytes frame = data_frame(5, 0, 3, 3072, pattern(1024));
    const Bytes start(frame.begin(), frame.begin() + 12);
    Bytes stream;
    for (unsigned i = 0; i < kPeers; ++i) {
        u_int8_t address[6];
        peer_address(i, address);
        append(stream, RemoteDevice::physical_frames(start, address));
    }
    return in_blocks(stream);
}

// Many peers, each sending the first packet of a three-packet task and no
// more: enough to fill the reassembly cache several times over.
Flood partial_tasks_from_many_peers()
{
    Bytes stream;
    for (unsigned i = 0; i < kPeers; ++i) {
        u_int8_t address[6];
        peer_address(i, address);
        append(stream, RemoteDevice::physical_frames(data_frame(6, 0, 3, 900, pattern(300, i)), address));
    }
    return in_blocks(stream);
}

struct FloodCase {
    const char* name;
    Flood (*flood)();
    // The flood holds no byte either protocol could take for a frame: the
    // host receives all of it as stray bytes, in order.
    bool all_stray;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

const FloodCase kFloods[] = {
    {"GarbageWithoutMagics", garbage_without_magics, true},
    {"GarbageWithMagics", garbage_with_magics, false},
    {"HugeDeclaredLengths", huge_declared_lengths, false},
    {"HalfFramesFromOnePeer", half_frames_from_one_peer, false},
    {"HalfFramesFromManyPeers", half_frames_from_many_peers, false},
    {"PartialTasksFromManyPeers", partial_tasks_from_many_peers, false},
};

// ---- The caches' own accounting.

// The reassembly cache's tasks are finite: its memory limit holds for all
// of them together. A receive cache's tasks are infinite and exempt from
// its limit; what bounds them is that, once a peer's bytes are parsed, its
// task holds no more than one unfinished frame.
struct Watched {
    const char* name;
    u_int32_t limit;    // for all finite tasks together; 0: none
    u_int32_t per_task; // once parsed; 0: no bound of its own
};
const Watched kCaches[] = {
    {"cache[dev->p1]", 0, P1_FRAME_OVERHEAD + P1_MAX_PAYLOAD},
    {"cache[p1->p2]", 0, 1024 + P2_FRAME_OVERHEAD - 1},
    {"cache[p2]", 1048576, 0},
};
const size_t kCacheCount = sizeof kCaches / sizeof kCaches[0];

struct Use {
    // Unconsumed bytes the tasks count: raised by every push, so that it
    // also sees chunks not yet parsed (the cache's own total waits for its
    // next recount).
    u_int32_t bytes = 0;
    int32_t tasks = 0;
    u_int32_t largest_task = 0;
};

Use use_of(T_QUEUE* q)
{
    os_cs_guard lock(q->_lockMutex);
    Use use;
    use.tasks = cache_task_count(q);
    for (const L0_NODE_T* node = q->_head; node != nullptr; node = node->next) {
        use.bytes += node->elem.l0UsedMemSize;
        use.largest_task = std::max(use.largest_task, node->elem.l0UsedMemSize);
    }
    return use;
}

std::ostream& operator<<(std::ostream& os, const Use& use)
{
    return os << use.tasks << " tasks, " << use.bytes << " bytes, the largest " << use.largest_task;
}

// Samples every cache's use on a thread of its own and keeps the highest.
class PeakWatch {
public:
    explicit PeakWatch(T_QUEUE* const (&queues)[kCacheCount]) : queues_(queues)
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                sample();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~PeakWatch() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        sample();
    }
    u_int32_t peak(size_t i) const { return peak_[i].load(); }

private:
    void sample()
    {
        for (size_t i = 0; i < kCacheCount; ++i) {
            const u_int32_t bytes = use_of(queues_[i]).bytes;
            if (bytes > peak_[i].load())
                peak_[i] = bytes;
        }
    }
    T_QUEUE* const (&queues_)[kCacheCount];
    std::atomic<u_int32_t> peak_[kCacheCount] = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class FloodFixture : public SessionLayer {
protected:
    void SetUp() override
    {
        SessionLayer::SetUp();
        for (size_t i = 0; i < kCacheCount; ++i) {
            queues[i] = Cache_Open(kCaches[i].name, T_QUEUEPARAM{0, 0});
            ASSERT_NE(queues[i], nullptr) << kCaches[i].name;
        }
        set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_SILENT);
        device.keep_frames(false);
    }

    // A one-packet message from `address`, delivered to the host. The bound
    // is generous: the link may still be carrying the flood before it.
    bool one_packet_arrives(const u_int8_t address[6], unsigned task)
    {
        device.send_packet(address, task, 0, 1, 40, pattern(40, task));
        const u_int64_t tag = peer_tag(address, task);
        return host().wait([&](const auto& all) { return Host::bytes_in(all, tag) == 40; }, 20s);
    }

    bool holds_nothing()
    {
        for (T_QUEUE* q : queues) {
            const Use use = use_of(q);
            if (use.bytes != 0 || use.tasks != 0)
                return false;
        }
        return true;
    }

    T_QUEUE* queues[kCacheCount] = {};
};

class Floods : public FloodFixture, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(Floods, StayWithinTheCacheLimitsLeaveNothingAfterTheTimeOutsAndLetGoodMessagesThrough)
{
    const FloodCase& c = GetParam();
    os_test_clock_freeze(); // nothing expires while the flood is taken in
    PeakWatch watch(queues);
    const Flood flood = c.flood();
    Bytes fed;
    for (const Bytes& block : flood) {
        append(fed, block);
        device.deliver(block);
    }
    // Bytes keep coming after the flood: they complete any physical frame
    // start it left, as traffic on a live link would.
    const Bytes tail = text(300);
    device.deliver(tail);
    append(fed, tail);

    // Two messages from peers new to the stack arrive while the flood's
    // leftovers are held. Each receive cycle drains every peer with new
    // bytes, so once the second is delivered the whole flood has been parsed.
    ASSERT_TRUE(one_packet_arrives(kPeerB, 801)) << "a good message is kept out by the flood";
    ASSERT_TRUE(one_packet_arrives(kPeerD, 802));
    if (c.all_stray) {
        EXPECT_TRUE(host().joined(0) == fed) << "stray bytes reach the host whole and in order";
    }

    for (size_t i = 0; i < kCacheCount; ++i) {
        const Watched& cache = kCaches[i];
        const Use use = use_of(queues[i]);
        std::cout << cache.name << ": " << watch.peak(i) << " bytes at the peak; parsed: " << use << "\n";
        if (cache.limit != 0) {
            EXPECT_LE(watch.peak(i), cache.limit) << cache.name << " at its peak";
        }
        if (cache.per_task != 0) {
            EXPECT_LE(use.largest_task, cache.per_task) << cache.name << " once the flood is parsed";
        }
    }

    // Past the physical layer's 10 s and the session layer's 60 s, the
    // receive threads' time-out passes sweep out everything the flood left.
    EXPECT_TRUE(os_test_clock_advance_until([&] { return holds_nothing(); }, 1000, 90000))
        << "cache[dev->p1] " << use_of(queues[0]) << "; cache[p1->p2] " << use_of(queues[1]) << "; cache[p2] "
        << use_of(queues[2]);
    watch.stop();

    // The flood's own first peer gets through again, one packet and many.
    u_int8_t address[6];
    peer_address(0, address);
    EXPECT_TRUE(one_packet_arrives(address, 901));
    const Bytes message = pattern(5000, 9);
    ASSERT_TRUE(device.send_message(address, 902, message, 1024));
    const u_int64_t tag = peer_tag(address, 902);
    EXPECT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, tag) == message.size(); }))
        << "a multi-packet message after the flood";
    EXPECT_TRUE(host().joined(tag) == message);

    // No task of the flood ever reached the host: only stray bytes and the
    // good messages did.
    const u_int64_t good[] = {peer_tag(kPeerB, 801), peer_tag(kPeerD, 802), peer_tag(address, 901), tag};
    for (const Delivery& d : host().all()) {
        EXPECT_TRUE(d.tag == 0 || std::find(std::begin(good), std::end(good), d.tag) != std::end(good))
            << "task " << utag_id(d.tag) << ", " << d.bytes.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Floods, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// ---- A flood faster than the receive threads parse.

// What each receive cache may hold of bytes not yet parsed; a kept frame
// start may come on top of it.
const u_int32_t kHeldCap = 4u << 20;

// Holds every delivery to the host until opened: the session layer's
// receive thread waits inside it, so nothing above the physical layer's
// cache drains, however fast the bytes come.
class HostGate {
public:
    HostGate()
    {
        // Shared with the hook, which a delivery may still be leaving when
        // the gate goes.
        host().set_on_delivery([state = state_](const Delivery&) {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->waiting;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->open; });
        });
    }
    ~HostGate()
    {
        open();
        host().set_on_delivery(nullptr);
    }
    bool wait_until_held()
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, 5s, [this] { return state_->waiting != 0; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned waiting = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The bytes each trace line of a drop episode counts, per layer.
u_int64_t dropped_in_trace(const DebugCapture& trace, const char* function)
{
    const std::regex counted(std::string("\\[") + function +
                             "\\] receive cache full \\(limit [0-9]+ bytes\\): dropped ([0-9]+) bytes in [0-9]+ chunks");
    u_int64_t bytes = 0;
    for (const std::string& line : trace.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, counted))
            bytes += std::stoull(m[1]);
    }
    return bytes;
}

// Garbage pushed through the read hook's path as fast as it takes it, while
// the host holds the first delivery: the physical layer's cache fills to its
// cap and drops the rest, whole chunks, counted in one trace line for the
// episode. Once the host lets go, the backlog is small enough that the next
// good message arrives at once (the test clock stands still: no time-out
// has to pass), and every byte of the flood was either delivered, in order,
// or counted as dropped.
TEST_F(FloodFixture, GarbageFasterThanTheStackParsesIsCappedDroppedInWholeChunksAndCounted)
{
    os_test_clock_freeze();
    DebugCapture trace;
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_WARN);
    PeakWatch watch(queues);
    const Bytes garbage = [] {
        Bytes b;
        for (const Bytes& block : garbage_without_magics())
            append(b, block);
        return b;
    }();
    const size_t kChunk = 1024; // the channel layer's chunk: passed up whole
    std::vector<Bytes> fed;
    {
        HostGate gate;
        for (size_t at = 0; fed.size() * kChunk < 3 * kHeldCap; at = (at + kChunk) % garbage.size()) {
            Bytes chunk(garbage.begin() + at, garbage.begin() + at + kChunk);
            // Each chunk distinct, so the one matched below is this one.
            std::memcpy(chunk.data(), &at, sizeof at);
            const size_t n = fed.size();
            std::memcpy(chunk.data() + sizeof at, &n, sizeof n);
            fed.push_back(chunk);
            direct_push_rx_data_to_channel(nullptr, chunk.data(), static_cast<unsigned>(kChunk), nullptr);
            if (fed.size() == 1) {
                ASSERT_TRUE(gate.wait_until_held());
            }
        }
        for (size_t i = 0; i < kCacheCount; ++i)
            EXPECT_LE(use_of(queues[i]).bytes, kHeldCap + P1_FRAME_OVERHEAD + P1_MAX_PAYLOAD) << kCaches[i].name;
    }
    // Bytes that come while the cache is still full are dropped as well:
    // the good message follows once the backlog is parsed.
    const u_int32_t clock = os_monotonic_ms();
    const auto parsed = [&] { return use_of(queues[0]).bytes == 0 && use_of(queues[1]).bytes == 0; };
    const auto deadline = Clock::now() + 5s;
    while (!parsed() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(parsed()) << "the backlog the cap leaves is parsed promptly";
    ASSERT_TRUE(one_packet_arrives(kPeerB, 801)) << "a good message after the flood";
    EXPECT_EQ(os_monotonic_ms(), clock) << "no time-out had to pass";
    watch.stop();
    for (size_t i = 0; i < kCacheCount; ++i) {
        std::cout << kCaches[i].name << ": " << watch.peak(i) << " bytes at the peak\n";
        EXPECT_LE(watch.peak(i), kHeldCap + P1_FRAME_OVERHEAD + P1_MAX_PAYLOAD) << kCaches[i].name;
    }

    // Delivered: the flood's chunks in order, less whole chunks dropped.
    const Bytes got = host().joined(0);
    size_t pos = 0;
    u_int64_t dropped = 0;
    for (const Bytes& chunk : fed) {
        if (got.size() - pos >= kChunk && std::equal(chunk.begin(), chunk.end(), got.begin() + pos))
            pos += kChunk;
        else
            dropped += kChunk;
    }
    EXPECT_EQ(pos, got.size()) << "bytes delivered that were not a whole chunk of the flood, in order";
    EXPECT_GE(dropped, kHeldCap) << "what came above the cap was dropped";
    EXPECT_EQ(dropped_in_trace(trace, "p1_data_callback") + dropped_in_trace(trace, "input_data_callback"), dropped);
    EXPECT_EQ(trace.matching("receive cache full").size(), 1u) << "one trace line for the episode";
}

} // namespace
} // namespace session_test
