// The channel manager with the virtual device below it: registration, the
// channel commands, routing to channel 0, both upward paths, the hooks and
// a prompt close.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "debug_capture.h"
#include "hal_channel.h"
#include "portal_injector.h"
#include "test_bytes.h"
#include "os.h"
#include "virtual_dev_stub.h"

namespace {

using Bytes = std::vector<u_int8_t>;

// ---- A recording physical layer above.
struct Chunk {
    u_int64_t tag;
    Bytes bytes;
    uintptr_t dwData;
};

// Guards g_chunks, which the manager's receive thread can append to while a test reads.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Chunk> g_chunks;

// Copies the bytes during the call, so a recorded chunk does not depend on the caller's buffer
// afterwards.
int record_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t dwData)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_chunks.push_back({tag, Bytes(p, p + n), dwData});
    }
    g_changed.notify_all();
    return 0;
}

int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

// Returns a copy taken under the lock, so a test can walk it without holding the mutex.
std::vector<Chunk> chunks()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_chunks;
}

// ---- A recording write hook below (the host's transport).
struct Written {
    struct device* dev;
    Bytes bytes;
    unsigned int* dwData;
};
// Nothing here empties this list between tests. The tag test leaves one entry and the injector
// test expects none, so the tests rely on each running in a process of its own.
std::vector<Written> g_written;
int g_hook_result = 0;

// Keeps dev and dwData as bare pointers, since the tests compare addresses and never read through
// them.
int record_write(struct device* dev, const void* buf, unsigned int n, unsigned int* dwData)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    g_written.push_back({dev, Bytes(p, p + n), dwData});
    return g_hook_result;
}

// Its distinctive result shows which of the two hooks a write has reached.
int other_write(struct device*, const void*, unsigned int, unsigned int*) { return 77; }

using test_bytes::pattern;

// The injector as a host reaches it: looked up by its bare name and called
// with the standard calling convention.
int inject(hook_read* p_read, hook_write write)
{
    // ASSERT macros need a function returning void, so a missing injector is recorded with EXPECT
    // and then answered with -1, which fails the caller's check too.
    const virt_dev_injector_fn injector = portal_injector();
    EXPECT_NE(injector, nullptr);
    return injector != nullptr ? injector(p_read, write) : -1;
}

// The tag of every chunk the manager hands up on channel 0.
const u_int64_t kDeliveryTag = 0x0000FFFFFFFFFFFFull;

// Gives each test a registered and opened manager, with record_data above it and record_write
// below it.
class ChannelManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = hal_channel_register(record_data, ignore_event, 0);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->open(0, nullptr), 0);
        // Must follow the registration: before it, the injector hands out a null read hook, as the
        // VirtualDevice test shows.
        ASSERT_EQ(inject(&read_hook, record_write), 0);
        ASSERT_NE(read_hook, nullptr);
    }

    IO_HANDLE_T* table = nullptr;
    hook_read read_hook = nullptr;
};

// Does without the fixture, whose SetUp would register first and print the line before the capture
// began.
TEST(ChannelRegistration, PrintsEachDeviceOnceAndStopsAtEightChannels)
{
    testing::internal::CaptureStdout();
    IO_HANDLE_T* table = hal_channel_register(record_data, ignore_event, 0);
    const std::string once = testing::internal::GetCapturedStdout();
    ASSERT_NE(table, nullptr);
    EXPECT_NE(once.find("hal_channel_register:::id=0,name=\\\\.\\pipe\\orvex_virt_serialport_0\n"),
              std::string::npos)
        << once;
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1);

    // Each registration adds the family again; the set holds eight channels.
    testing::internal::CaptureStdout();
    // One channel exists already, so seven of these ten calls fill the set to eight and print. The
    // last three add nothing, yet still return the same table.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(hal_channel_register(record_data, ignore_event, 0), table);
    const std::string more = testing::internal::GetCapturedStdout();
    size_t printed = 0;
    // Counts the matches by resuming the search one character past the previous one.
    for (size_t at = more.find("hal_channel_register:::"); at != std::string::npos;
         at = more.find("hal_channel_register:::", at + 1))
        ++printed;
    EXPECT_EQ(printed, 7u);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 8);
}

TEST_F(ChannelManager, GetAnswersChannelCommandsAndPassesTheRestToTheDriver)
{
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_ID, 0, 0), 0);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_ID, 3, 0), 0);  // no such id: 0 as well
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_PROTOCOL_ATTR, 0, 0), 0x3F);
    // A recognisable value that would change if the driver stored anything through the pointer.
    unsigned int word = 0xC0FFEE;
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_DEVNAME, reinterpret_cast<uintptr_t>(&word), 0), 0);
    EXPECT_EQ(word, 0xC0FFEEu);  // the virtual device writes nothing
}

TEST_F(ChannelManager, SetHandlesItsCommandsAndPassesTheRestToTheDriver)
{
    DebugCapture capture;
    EXPECT_EQ(table->set(0, CMD_CHANNEL_SET_RXTIMEOUT, 1, 9), 0);
    // The command is traced in two lines, one with the device and channel ids and one with the
    // parameters. Channel 2 comes from the tag, although only one channel is registered.
    EXPECT_EQ(table->set(utag_portal_with_channel(0, 2), CMD_SESSION_START, 0x11, 0x22), 0);
    EXPECT_EQ(capture.matching("[hal_channel_set] hal_channel_set: cmd=0x0000, dev_id=-1, ch_id=2.").size(), 1u);
    EXPECT_EQ(capture.matching("[hal_channel_set] hal_channel_set: cmd=0x0000, wParam=0x11, lParam=0x22.").size(),
              1u);
    // 205 is answered by the manager itself: no driver trace line for it.
    EXPECT_TRUE(capture.matching("cmd=0x00CD, dev_id").empty());
}

// The tag names channel 3. The trace reports that number, while the hook receives the device of
// channel 0.
TEST_F(ChannelManager, WriteGoesToChannelZeroWhateverTheTag)
{
    DebugCapture capture;
    const Bytes bytes = {1, 2, 3, 4};
    unsigned int extra = 5;
    // Neither 0 nor -1, so the check shows that the hook's own result comes back through the
    // table.
    g_hook_result = 42;
    const u_int64_t tag = utag_portal_with_channel(0x112233445566ull, 3);
    EXPECT_EQ(table->write(tag, bytes.data(), 4, &extra, 0), 42);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].bytes, bytes);
    // The pointers must be equal: the hook gets the caller's own word, not a copy of it.
    EXPECT_EQ(g_written[0].dwData, &extra);
    platform_device* family = virt_dev_device_register(nullptr);
    EXPECT_EQ(g_written[0].dev, &family->dev[0]);
    EXPECT_EQ(capture.matching("hal_channel_write: dev_id=-1, ch_id=3,").size(), 1u);
}

// Chunks are read right after the call with no wait, so both ways in must deliver before they
// return. 2500 bytes arrive as 1024 + 1024 + 452; exactly 1024 bytes make one chunk with no empty
// one behind it, and no bytes make none.
TEST_F(ChannelManager, DirectPushHandsUpChunksOfTheSwapSize)
{
    struct Case {
        const char* name;
        size_t size;
        bool through_read_hook;
        std::vector<size_t> chunks;
    } cases[] = {
        {"2500 bytes pushed", 2500, false, {1024, 1024, 452}},
        {"3000 bytes through the read hook", 3000, true, {1024, 1024, 952}},
        {"exactly one swap-full", 1024, true, {1024}},
        {"nothing", 0, false, {}},
    };
    for (const auto& c : cases) {
        g_chunks.clear();
        Bytes input = pattern(c.size);
        const int result = c.through_read_hook
                               ? read_hook(nullptr, input.data(), static_cast<unsigned>(c.size), nullptr)
                               : direct_push_rx_data_to_channel(nullptr, input.data(), static_cast<unsigned>(c.size),
                                                                nullptr);
        EXPECT_EQ(result, static_cast<int>(c.size)) << c.name;
        const auto got = chunks();
        ASSERT_EQ(got.size(), c.chunks.size()) << c.name;
        Bytes joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes.size(), c.chunks[i]) << c.name;
            EXPECT_EQ(got[i].tag, kDeliveryTag) << c.name;
            EXPECT_EQ(got[i].dwData, 0u) << c.name;
            joined.insert(joined.end(), got[i].bytes.begin(), got[i].bytes.end());
        }
        // Equal sizes alone would miss reordered or repeated chunks; the joined bytes do not.
        EXPECT_EQ(joined, input) << c.name;
    }
}

TEST_F(ChannelManager, SwapResizeChangesTheChunkSizeAndRefusesWhatDoesNotFit)
{
    EXPECT_EQ(table->set(0, CMD_CHANNEL_SET_SWAPSIZE, 0, 0), -1);
    EXPECT_EQ(table->set(0, CMD_CHANNEL_SET_SWAPSIZE, 0, 0x10000), -1);  // beyond the 16-bit capacity
    // The refused sizes before this leave the manager usable. From here 1200 bytes are split into
    // 500 + 500 + 200.
    EXPECT_EQ(table->set(0, CMD_CHANNEL_SET_SWAPSIZE, 0, 500), 0);
    Bytes input = pattern(1200);
    EXPECT_EQ(direct_push_rx_data_to_channel(nullptr, input.data(), 1200, nullptr), 1200);
    const auto got = chunks();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes.size(), 500u);
    EXPECT_EQ(got[1].bytes.size(), 500u);
    EXPECT_EQ(got[2].bytes.size(), 200u);
}

TEST_F(ChannelManager, InjectorHandsOutOneReadHookAndReplacesTheWriteHook)
{
    hook_read again = nullptr;
    EXPECT_EQ(inject(&again, other_write), 0);
    EXPECT_EQ(again, read_hook);
    const Bytes bytes = {9};
    // 77 proves that the new hook ran, and the empty record below that the old one was not called
    // as well.
    EXPECT_EQ(table->write(0, bytes.data(), 1, nullptr, 0), 77);
    EXPECT_TRUE(g_written.empty());
    EXPECT_EQ(inject(nullptr, nullptr), 0);  // removes the write hook
    EXPECT_EQ(table->write(0, bytes.data(), 1, nullptr, 0), -1);
}

// libportal's own trace, for the threshold test.
extern "C" int __cxx_utils_log_print(int prio, const char* tag, const char* fmt, ...);

struct ThresholdCase {
    unsigned lParam;
    int lowest_traced; // 8: none
};

class ChannelTraceThreshold : public ChannelManager, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(ChannelTraceThreshold, CommandFiveSetsLibportalsOwnThreshold)
{
    DebugCapture capture;
    hal_channel_set(0, CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 0, GetParam().lParam);
    capture.clear();
    for (int prio = 1; prio <= 6; ++prio)
        __cxx_utils_log_print(prio, "HAL/CHANNEL", "level %d\n", prio);
    const auto lines = capture.lines();
    std::vector<std::string> expected;
    for (int prio = GetParam().lowest_traced; prio <= 6; ++prio)
        expected.push_back(std::string(1, "?VDIWEF"[prio]));
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 1), expected[i]) << lines[i];
}

INSTANTIATE_TEST_SUITE_P(Levels, ChannelTraceThreshold,
                         ::testing::Values(ThresholdCase{0, 1}, ThresholdCase{1, 1}, ThresholdCase{4, 4},
                                           ThresholdCase{7, 8}, ThresholdCase{9, 8}));

// Uses no fixture, because its SetUp would register the device first.
TEST(VirtualDevice, InjectorBeforeRegistrationHandsOutNoReadHook)
{
    // Starts out non-null, so a null afterwards must have been stored by the injector.
    hook_read hook = reinterpret_cast<hook_read>(1);
    EXPECT_EQ(inject(&hook, record_write), 0);
    EXPECT_EQ(hook, nullptr);
}

// A driver that places data in its context: the receive thread hands it up
// in chunks tagged with the channel's index and signals completion.
TEST_F(ChannelManager, ReceiveThreadHandsOverDataPlacedInTheDeviceContext)
{
    platform_device* family = virt_dev_device_register(nullptr);
    ASSERT_EQ(family->dev[0].handle, 0x7FFF);
    auto* ctx = static_cast<VIRT_DEV_HANDLE*>(family->dev[0].userdata);
    ASSERT_NE(ctx, nullptr);
    // A timeout of zero only polls: the context must already be free before a test may fill it.
    ASSERT_EQ(os_event_wait(ctx->hEvtBufferReady, 0), OS_WAIT_SIGNALED);

    Bytes placed = pattern(2100);
    ctx->pvBuffer = placed.data();
    ctx->dwDataLength = static_cast<u_int32_t>(placed.size());
    // Clears any earlier completion, so the wait below can end only on one signalled after this
    // point.
    os_event_reset(ctx->hEvtCompleted);
    // Set last, since the receive thread may read the pointer and length as soon as it wakes.
    os_event_set(ctx->hEvtDataReady);
    ASSERT_EQ(os_event_wait(ctx->hEvtCompleted, 5000), OS_WAIT_SIGNALED);
    // The buffer is handed back just after completion is signalled.
    EXPECT_EQ(os_event_wait(ctx->hEvtBufferReady, 5000), OS_WAIT_SIGNALED);
    EXPECT_EQ(ctx->dwDataLength, 0u);
    // The thread is still running and placed is about to go out of scope, so the context must not
    // keep its address.
    ctx->pvBuffer = nullptr;

    // 2100 bytes arrive as 1024 + 1024 + 52, the same split as for a direct push.
    const auto got = chunks();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes.size(), 1024u);
    EXPECT_EQ(got[2].bytes.size(), 52u);
    Bytes joined;
    for (const auto& c : got) {
        EXPECT_EQ(c.tag, kDeliveryTag);
        joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
    }
    EXPECT_EQ(joined, placed);
}

// The receive thread waits 5 s on the context's event; close wakes it.
TEST_F(ChannelManager, CloseStopsTheReceiveThreadPromptlyAndLaterPushesAreDropped)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(table->close(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The limit lies well below the 5 s wait, so a close that merely sat out that wait would
    // exceed it.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(table->close(), 0);

    Bytes input = pattern(100);
    // After the close the hook still reports the full length, so only the missing chunk shows that
    // the data was dropped.
    EXPECT_EQ(read_hook(nullptr, input.data(), 100, nullptr), 100);
    EXPECT_TRUE(chunks().empty());
}

}  // namespace
