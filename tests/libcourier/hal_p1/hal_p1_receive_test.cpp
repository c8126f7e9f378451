// The physical receive path: chunks from the read hook into the receive
// cache, frames found by the receive thread and handed to the session
// layer, the concurrency of pushing, writing and resizing, and shutdown.
#include <atomic>
#include <thread>

#include "os_test_clock.h"
#include "p1_stack_fixture.h"

namespace {

using namespace p1test;
using namespace std::chrono_literals;

const u_int8_t kPeer[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
const u_int64_t kFromPeer = utag_make(kPeer, 0, 0);

std::vector<Delivery> delivered() { return host().all(); }

bool wait_delivered(size_t n, std::chrono::milliseconds limit = 5000ms)
{
    return host().wait([&](const auto& all) { return all.size() >= n; }, limit);
}

// Waits until at least `n` bytes have been delivered, from any tag.
bool wait_bytes(size_t n, std::chrono::milliseconds limit = 5000ms)
{
    return host().wait(
        [&](const auto& all) {
            size_t total = 0;
            for (const auto& d : all)
                total += d.bytes.size();
            return total >= n;
        },
        limit);
}

// Everything delivered from `tag`, joined.
Bytes joined_from(u_int64_t tag)
{
    Bytes out;
    for (const auto& d : delivered())
        if (d.tag == tag)
            out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    return out;
}

TEST_F(P1Stack, DataFrameReachesTheSessionLayerWithThePeersAddress)
{
    const Bytes payload = pattern(200);
    EXPECT_EQ(receive(data_frame(kPeer, payload)), 216);
    ASSERT_TRUE(wait_delivered(1));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, kFromPeer);
    EXPECT_EQ(got[0].bytes, payload);
    EXPECT_EQ(got[0].dwData, 0u);
}

// The first part goes back into the cache until the rest arrives.
TEST_F(P1Stack, FrameSplitOverTwoChunksIsParsedWhole)
{
    DebugCapture& capture = trace();
    const Bytes frame = data_frame(kPeer, pattern(150));
    receive(Bytes(frame.begin(), frame.begin() + 60));
    ASSERT_TRUE(capture.wait_for("iSize = 60, bContinue = 0"));
    EXPECT_FALSE(wait_delivered(1, 200ms));
    receive(Bytes(frame.begin() + 60, frame.end()));
    ASSERT_TRUE(wait_delivered(1));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, pattern(150));
}

// A channel layer that delivers on channel 3: stray bytes and frames carry
// that channel in their tags.
TEST_F(P1Stack, StrayBytesReachTheSessionLayerWithTheReceiveChannel)
{
    const u_int64_t chan3 = utag_with_channel(UTAG_MAC_MASK, 3);
    const Bytes stray = {0x01, 0x02, 0x03, 0x04, 0x05};
    Bytes chunk = stray;
    const Bytes frame = data_frame(kPeer, {9, 9});
    chunk.insert(chunk.end(), frame.begin(), frame.end());
    EXPECT_EQ(p1_data_callback(chan3, chunk.data(), static_cast<unsigned>(chunk.size()), 0), 0);
    ASSERT_TRUE(wait_delivered(2));
    const auto got = delivered();
    EXPECT_EQ(got[0].tag, utag_with_channel(0, 3));
    EXPECT_EQ(got[0].bytes, stray);
    EXPECT_EQ(got[1].tag, utag_make(kPeer, 0, 3));
    EXPECT_EQ(got[1].bytes, (Bytes{9, 9}));
}

TEST_F(P1Stack, BytesWithoutAFrameReachTheSessionLayerAsStrayBytes)
{
    const Bytes no_frame(100, 0x42);
    receive(no_frame);
    ASSERT_TRUE(wait_delivered(1));
    EXPECT_EQ(delivered()[0].tag, 0u);
    EXPECT_EQ(delivered()[0].bytes, no_frame);
}

// Much more than one swap-full handed over at once, and nothing after it:
// every frame is delivered without waiting for a later arrival.
TEST_F(P1Stack, SixtyFourKibibytesInOneNotificationAreAllDelivered)
{
    const int kFrames = 256;  // 256 frames of 256 bytes
    Bytes wire;
    Bytes expected;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes payload = pattern(240, static_cast<unsigned>(i));
        const Bytes frame = data_frame(kPeer, payload);
        wire.insert(wire.end(), frame.begin(), frame.end());
        expected.insert(expected.end(), payload.begin(), payload.end());
    }
    ASSERT_EQ(wire.size(), 65536u);

    // Hold the receive thread in its first delivery until the whole
    // notification is stored, so that its wake-ups cannot follow the chunks.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool pushed = false;
    host().set_on_next_delivery([&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait_for(lock, 5s, [&] { return pushed; });
    });
    EXPECT_EQ(receive(wire), 65536);
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        pushed = true;
    }
    gate.notify_all();
    EXPECT_TRUE(wait_delivered(kFrames));
    EXPECT_EQ(joined_from(kFromPeer), expected);
    EXPECT_EQ(delivered().size(), static_cast<size_t>(kFrames));
}

// The receive cache holds far more than a message: a mebibyte of stray
// bytes stored while the receive thread is held is delivered whole.
TEST_F(P1Stack, AMebibyteInOneNotificationIsNotDroppedWhileTheReceiveThreadIsHeld)
{
    Bytes wire(1 << 20);
    for (size_t i = 0; i < wire.size(); ++i)
        wire[i] = static_cast<u_int8_t>('a' + i % 26);
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool pushed = false;
    host().set_on_next_delivery([&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait_for(lock, 5s, [&] { return pushed; });
    });
    EXPECT_EQ(receive(wire), static_cast<int>(wire.size()));
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        pushed = true;
    }
    gate.notify_all();
    EXPECT_TRUE(wait_bytes(wire.size()));
    EXPECT_EQ(joined_from(0), wire);
}

// Unframed bytes whose every chunk ends with a start byte: the codec keeps
// each pass back as a possible frame start. The bytes before the last frame
// length are settled stray bytes and go up; only a possible frame waits.
TEST_F(P1Stack, StrayBytesKeptBackWithAnUnfinishedFrameStartDoNotFillTheSwap)
{
    Bytes wire(40 * 1024, 0x42);
    for (size_t at = 1020; at < wire.size(); at += 1024)
        wire[at] = 0xAB;
    EXPECT_EQ(receive(wire), static_cast<int>(wire.size()));
    const size_t at_least = wire.size() - 271;
    EXPECT_TRUE(wait_bytes(at_least));
    const Bytes got = joined_from(0);
    ASSERT_GE(got.size(), at_least);
    EXPECT_EQ(got, Bytes(wire.begin(), wire.begin() + static_cast<long>(got.size())));
}

// One thread hands received frames over continuously while another writes
// framed data and a third resizes the swap buffer: every received byte
// arrives once and in order, every write goes out whole.
TEST_F(P1Stack, PushingWritingAndResizingConcurrently)
{
    const int kRounds = 150;
    const size_t kWriteSize = 3 * 244;
    std::atomic<bool> done{false};
    Bytes expected;
    for (int i = 0; i < kRounds; ++i) {
        const Bytes payload = pattern(100 + i % 150, static_cast<unsigned>(i));
        expected.insert(expected.end(), payload.begin(), payload.end());
    }
    std::thread pusher([&] {
        size_t at = 0;
        Bytes wire;
        for (int i = 0; i < kRounds; ++i) {
            const size_t len = 100 + i % 150;
            const Bytes frame = data_frame(kPeer, Bytes(expected.begin() + at, expected.begin() + at + len));
            at += len;
            wire.insert(wire.end(), frame.begin(), frame.end());
            // Hand over in uneven pieces, so frames straddle chunks.
            if (wire.size() > 700 || i == kRounds - 1) {
                EXPECT_EQ(receive(wire), static_cast<int>(wire.size()));
                wire.clear();
            }
        }
    });
    std::thread writer([&] {
        TASK_DESC_T desc{};
        std::memcpy(desc.u8DestMac, kPeer, 6);
        for (int i = 0; i < 40; ++i) {
            const Bytes message(kWriteSize, static_cast<u_int8_t>(i));
            EXPECT_EQ(table->write(kFromPeer, message.data(), static_cast<unsigned>(kWriteSize),
                                   reinterpret_cast<unsigned int*>(&desc), 0),
                      static_cast<int>(kWriteSize));
        }
    });
    std::thread resizer([&] {
        const unsigned sizes[] = {2048, 8192, 3000, 20480, 4096};
        for (int i = 0; !done.load(); ++i) {
            EXPECT_EQ(table->set(0, CMD_P1_SET_SWAPSIZE, 0, sizes[i % 5]), 0);
            os_yield();
        }
    });
    pusher.join();
    writer.join();
    EXPECT_TRUE(wait_delivered(static_cast<size_t>(kRounds)));
    done.store(true);
    resizer.join();
    EXPECT_EQ(joined_from(kFromPeer), expected);

    const auto frames = [] {
        std::lock_guard<std::mutex> lock(recorder().mutex);
        return recorder().written;
    }();
    ASSERT_EQ(frames.size(), 40u * 3);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(payload_of(frames[i].bytes, kPeer), Bytes(244, static_cast<u_int8_t>(i / 3)));
}

// Frames of the longest payload back to back, so that chunk boundaries cut
// frames and the receive thread keeps frame starts back between chunks.
Bytes longest_frames(int count, Bytes* payloads)
{
    Bytes wire;
    for (int i = 0; i < count; ++i) {
        const Bytes payload = pattern(255, static_cast<unsigned>(i));
        const Bytes frame = data_frame(kPeer, payload);
        wire.insert(wire.end(), frame.begin(), frame.end());
        payloads->insert(payloads->end(), payload.begin(), payload.end());
    }
    return wire;
}

// The swap must hold a kept frame start (at most one frame) together with
// the largest chunk the channel layer hands up (1 024 bytes unless 206
// changed it): a smaller swap never collects that chunk and reception
// stops. Such sizes are refused and the swap stays as it was.
TEST_F(P1Stack, SwapSizesThatCannotHoldAFrameStartAndAChunkAreRefused)
{
    struct Case {
        unsigned cmd;
        unsigned value;
        int result;
    };
    const Case cases[] = {
        {CMD_P1_SET_SWAPSIZE, 512, -1},      {CMD_P1_SET_SWAPSIZE, 1024, -1},
        {CMD_P1_SET_SWAPSIZE, 1025, -1},     {CMD_P1_SET_SWAPSIZE, 1295, -1},
        {CMD_P1_SET_SWAPSIZE, 1296, 0},      // 1 024 + 271 + 1
        {CMD_CHANNEL_SET_SWAPSIZE, 1025, -1}, // chunks the swap of 1 296 cannot take
        {CMD_CHANNEL_SET_SWAPSIZE, 512, 0},  {CMD_P1_SET_SWAPSIZE, 783, -1},
        {CMD_P1_SET_SWAPSIZE, 784, 0},       // 512 + 271 + 1
        {CMD_CHANNEL_SET_SWAPSIZE, 513, -1},
    };
    size_t expected_total = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(table->set(0, c.cmd, 0, c.value), c.result) << c.cmd << " " << c.value;
        Bytes payloads;
        const Bytes wire = longest_frames(12, &payloads);
        EXPECT_EQ(receive(wire), static_cast<int>(wire.size()));
        expected_total += payloads.size();
        EXPECT_TRUE(wait_bytes(expected_total)) << "reception stopped after " << c.cmd << " " << c.value;
        const Bytes got = joined_from(kFromPeer);
        ASSERT_GE(got.size(), payloads.size());
        EXPECT_EQ(Bytes(got.end() - static_cast<long>(payloads.size()), got.end()), payloads);
    }
}

// A peer that resets mid-frame leaves a frame start whose declared length
// swallows the frames that follow. Once no byte has arrived for the receive
// time-out (5 s, on the test clock), the start is given up: its bytes go up
// as stray bytes and the frame after it is found.
TEST_F(P1Stack, AFrameStartWithoutFurtherBytesIsGivenUpAfterTheReceiveTimeOut)
{
    os_test_clock_freeze();
    const Bytes cut = [] {
        const Bytes f = data_frame(kPeer, pattern(200));
        return Bytes(f.begin(), f.begin() + 40);
    }();
    const Bytes next = data_frame(kPeer, pattern(10, 7));
    const u_int64_t start = os_monotonic_ms();
    receive(cat({cut, next}));
    EXPECT_TRUE(os_test_clock_advance_until(
        [] { return host().wait([](const auto& all) { return !all.empty() && all.back().tag == kFromPeer; }, 0ms); },
        500, 10000));
    EXPECT_GE(os_monotonic_ms() - start, 5000u) << "given up before the receive time-out";
    EXPECT_LT(os_monotonic_ms() - start, 6000u);
    // The start's first byte, then the rest before the next frame.
    const auto got = delivered();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, Bytes{0xAB});
    EXPECT_EQ(joined_from(0), cut);
    EXPECT_EQ(got[2].bytes, pattern(10, 7));
}

// Bytes that keep coming, each within the time-out, complete a frame even
// when the whole frame takes longer than the time-out to arrive.
TEST_F(P1Stack, AFrameStartIsKeptWhileBytesKeepArriving)
{
    os_test_clock_freeze();
    const Bytes frame = data_frame(kPeer, pattern(200));
    const size_t piece = frame.size() / 4 + 1;
    for (size_t at = 0; at < frame.size(); at += piece) {
        if (at != 0)
            os_test_clock_advance(4000);
        receive(Bytes(frame.begin() + static_cast<long>(at),
                      frame.begin() + static_cast<long>(std::min(at + piece, frame.size()))));
    }
    ASSERT_TRUE(wait_delivered(1));
    EXPECT_FALSE(wait_delivered(2, 200ms));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, pattern(200));
}

// A link reset drops what the old link left behind: a frame start kept
// back for its remaining bytes is not joined with the new link's frame.
TEST_F(P1Stack, ALinkResetDropsAKeptFrameStart)
{
    DebugCapture& capture = trace();
    const Bytes old_start = [] {
        const Bytes f = data_frame(kPeer, pattern(150));
        return Bytes(f.begin(), f.begin() + 60);
    }();
    receive(old_start);
    ASSERT_TRUE(capture.wait_for("iSize = 60, bContinue = 0")); // parsed and kept back
    EXPECT_EQ(table->set(0, CMD_P1_RESET_LINK, 0, 0), E_OK);
    receive(data_frame(kPeer, pattern(100, 3)));
    ASSERT_TRUE(wait_delivered(1));
    EXPECT_FALSE(wait_delivered(2, 200ms));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u) << "nothing of the old start goes up";
    EXPECT_EQ(got[0].tag, kFromPeer);
    EXPECT_EQ(got[0].bytes, pattern(100, 3));
}

// A reset while the receive thread is in the middle of a pass: the frame it
// is handing up goes up, but the frame start behind it in the same pass and
// the chunks queued meanwhile are dropped, and the new link's frame is
// parsed alone.
TEST_F(P1Stack, ALinkResetDuringAPassDropsItsTailAndTheQueuedChunks)
{
    const Bytes old_frame = data_frame(kPeer, pattern(20, 1));
    const Bytes old_start = [] {
        const Bytes f = data_frame(kPeer, pattern(200));
        return Bytes(f.begin(), f.begin() + 40);
    }();
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool holding = false;
    bool reset = false;
    host().set_on_next_delivery([&] {
        std::unique_lock<std::mutex> lock(gate_mutex);
        holding = true;
        gate.notify_all();
        gate.wait_for(lock, 5s, [&] { return reset; });
    });
    receive(cat({old_frame, old_start})); // one chunk, one pass
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        ASSERT_TRUE(gate.wait_for(lock, 5s, [&] { return holding; }));
    }
    receive(Bytes(30, 0x42)); // queued behind the pass
    EXPECT_EQ(table->set(0, CMD_P1_RESET_LINK, 0, 0), E_OK);
    {
        std::lock_guard<std::mutex> lock(gate_mutex);
        reset = true;
    }
    gate.notify_all();
    receive(data_frame(kPeer, pattern(100, 3)));
    ASSERT_TRUE(wait_delivered(2));
    EXPECT_FALSE(wait_delivered(3, 200ms));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 2u) << "only the two whole frames go up";
    EXPECT_EQ(got[0].bytes, pattern(20, 1));
    EXPECT_EQ(got[1].tag, kFromPeer);
    EXPECT_EQ(got[1].bytes, pattern(100, 3));
}

// Both receive threads wait 5 s between wake-ups; close wakes them.
TEST_F(P1Stack, CloseStopsTheLayersPromptly)
{
    receive(data_frame(kPeer, {1}));
    ASSERT_TRUE(wait_delivered(1));
    const auto start = Clock::now();
    EXPECT_EQ(table->close(), 0);
    EXPECT_LT(Clock::now() - start, 1000ms);
    // After close, bytes and writes find no receive path and no crash.
    EXPECT_EQ(receive(data_frame(kPeer, {2})), 17);
    EXPECT_EQ(p1_data_callback(0, "x", 1, 0), -1);
    EXPECT_EQ(write(kFromPeer, {1, 2, 3}, kPeer), 3);
}

// A process that ends with the layers open and busy exits cleanly.
TEST(P1StackLifetime, ProcessExitsWithTheLayersOpen)
{
    IO_HANDLE_T* table = hal_p1_register(host_data, record_event, 0);
    ASSERT_EQ(table->open(0, nullptr), 0);
    hook_read read_hook = nullptr;
    portal_injector()(&read_hook, record_write);
    ASSERT_NE(read_hook, nullptr);
    Bytes frame = data_frame(kPeer, pattern(100));
    read_hook(nullptr, frame.data(), static_cast<unsigned>(frame.size()), nullptr);
    EXPECT_TRUE(wait_delivered(1));
    TASK_DESC_T desc{};
    EXPECT_EQ(table->write(kFromPeer, frame.data(), 100, reinterpret_cast<unsigned int*>(&desc), 0), 100);
}

}  // namespace
