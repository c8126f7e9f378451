// The physical service's send side: framed and unframed writes, the
// commands, flow control, and writers that do not cut each other's frames.
#include <thread>

#include "os_test_clock.h"
#include "p1_stack_fixture.h"

namespace {

using namespace p1test;
using namespace std::chrono_literals;

// Drives the physical layer through its IO table, with a recording hook standing in for the
// transport, and checks the bytes that reach that hook. A test sets the recorder's result or
// callback, sends with write or a set command, then reads back what was recorded. The recorder is
// shared by the test thread, the writer threads and the hook, so its mutex guards the record list
// while threads run. Debugger output is captured only from the first trace() call, which must come
// before the action it observes. Flow control tests freeze the test clock, so a permit wait ends
// only by a permit or by an explicit advance.
const u_int8_t kDest[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
// The tag's address differs from the descriptor's: frames go to the latter.
const u_int64_t kTag = utag_make(reinterpret_cast<const u_int8_t*>("\x01\x02\x03\x04\x05\x06"), 42, 0);

std::vector<Written> written()
{
    // Returns a copy made under the lock, so callers can walk the frames without holding the mutex
    // the hook needs.
    std::lock_guard<std::mutex> lock(recorder().mutex);
    return recorder().written;
}

// Splits at 244 payload bytes: 488 gives two full frames and no empty third, 489 leaves a 1-byte
// frame, and 0 sends nothing and returns 0.
TEST_F(P1Stack, FramedWriteSlicesIntoDataFramesForTheDescriptorsAddress)
{
    struct Case {
        size_t size;
        std::vector<size_t> frames;
    } cases[] = {{488, {244, 244}}, {489, {244, 244, 1}}, {244, {244}}, {0, {}}};
    for (const auto& c : cases) {
        recorder().written.clear();
        const Bytes message = pattern(c.size, static_cast<unsigned>(c.size));
        EXPECT_EQ(write(kTag, message, kDest), static_cast<int>(c.size));
        const auto frames = written();
        // Stops here on a wrong count, because the loop indexes c.frames by the recorded frame's
        // position.
        ASSERT_EQ(frames.size(), c.frames.size()) << c.size << " bytes";
        Bytes joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            // payload_of also checks the header, address, CRC and trailer, so each slice must be a
            // complete frame of its own.
            const Bytes payload = payload_of(frames[i].bytes, kDest);
            EXPECT_EQ(payload.size(), c.frames[i]);
            // A framed write hands the hook no descriptor; the address is already inside the
            // frame.
            EXPECT_EQ(frames[i].dwData, nullptr);
            joined.insert(joined.end(), payload.begin(), payload.end());
        }
        EXPECT_EQ(joined, message) << c.size << " bytes";
    }
}

TEST_F(P1Stack, FramedWriteTracesFrameNumberAndCount)
{
    DebugCapture& capture = trace();
    write(kTag, pattern(489), kDest);
    // The trace shows the tag's address and its 42, not kDest. Frame numbers start at 0, so the
    // last of three is 2:3, with 489 - 2 * 244 = 1 byte.
    EXPECT_EQ(capture.matching("P1 packet send [1:2:3:4:5:6]id:42-P1packID:0:3,len=244***").size(), 1u);
    EXPECT_EQ(capture.matching("P1 packet send [1:2:3:4:5:6]id:42-P1packID:2:3,len=1***").size(), 1u);
}

TEST_F(P1Stack, DisconnectedDeviceSendsNothingButReportsTheFullSize)
{
    DebugCapture& capture = trace();
    EXPECT_EQ(table->set(0, CMD_P1_SET_DEVICE_CONNECT, 0, 0), 0);
    EXPECT_EQ(capture.matching("hal_channel_set: cmd=0x0068, dev_id=0, ch_id=0.").size(), 1u);  // passed down
    // The caller sees the same result as for a successful send, so the return value cannot reveal
    // a disconnected device.
    EXPECT_EQ(write(kTag, pattern(489), kDest), 489);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(table->set(0, CMD_P1_SET_DEVICE_CONNECT, 0, 1), 0);
    EXPECT_EQ(write(kTag, pattern(10), kDest), 10);
    // One frame in total: the 489 bytes written while disconnected were dropped, not held back for
    // the reconnect.
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(P1Stack, FramedWriteResultIgnoresTheHookButNeedsADescriptor)
{
    recorder().hook_result = -1;
    // 300 bytes make two frames (244 + 56); the hook fails both, yet the write reports the full
    // size.
    EXPECT_EQ(write(kTag, pattern(300), kDest), 300);
    EXPECT_EQ(written().size(), 2u);
    // Exchanging null hooks removes the recorder, so the count below stays at 2 although this
    // write also reports 300.
    portal_injector()(nullptr, nullptr);  // no hook at all
    EXPECT_EQ(write(kTag, pattern(300), kDest), 300);
    const Bytes message = pattern(8);
    EXPECT_EQ(table->write(kTag, message.data(), 8, nullptr, 0), -1);
    EXPECT_EQ(written().size(), 2u);
}

TEST_F(P1Stack, UnframedWritePassesBytesAndDescriptorThroughAndReturnsTheHooksResult)
{
    recorder().hook_result = 33;
    TASK_DESC_T desc{};
    const Bytes message = pattern(600);
    // The last argument, 1, selects the unframed path; the fixture's write passes 0. The 600 bytes
    // go out as one piece, with no 244-byte slicing.
    EXPECT_EQ(table->write(kTag, message.data(), 600, reinterpret_cast<unsigned int*>(&desc), 1), 33);
    const auto frames = written();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, message);
    EXPECT_EQ(frames[0].dwData, reinterpret_cast<unsigned int*>(&desc));
    portal_injector()(nullptr, nullptr);
    // Without a hook this path returns -1, unlike the framed path, which still reports its size.
    EXPECT_EQ(table->write(kTag, message.data(), 600, reinterpret_cast<unsigned int*>(&desc), 1), -1);
}

// Only the low byte of lParam reaches a record: 0x137 becomes 0x37 and 0x201 becomes 0x01. For
// wParam 1, 2 and 3 the record is fixed and lParam is ignored, as the 9 shows.
TEST_F(P1Stack, ControlFrameCommandsSendTheirRecords)
{
    recorder().hook_result = 16;
    struct Case {
        unsigned cmd;
        uintptr_t wParam;
        unsigned lParam;
        u_int8_t tid;
        Bytes record;
    } cases[] = {
        {CMD_P1_SET_BTSENDCTRL, 0, 0x137, 20, {0x37, 0, 0, 0, 0, 0, 0, 0}},
        {CMD_P1_SET_BTSENDCTRL, 1, 0, 20, {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {CMD_P1_SET_BTSENDCTRL, 2, 9, 20, {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {CMD_P1_SET_BTSENDCTRL, 3, 9, 20, Bytes(8, 0)},
        {CMD_EVENT_CRADLE_SCANNERINFO, 0, 0x201, 9, {0x01, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        recorder().written.clear();
        // These commands return the hook's own result, hence 16 here and -1 below, both for a
        // failing hook and for none.
        EXPECT_EQ(table->set(0, c.cmd, c.wParam, c.lParam), 16);
        const auto frames = written();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].bytes, ctrl_frame(c.tid, c.record)) << c.cmd << " wParam " << c.wParam;
    }
    recorder().hook_result = -1;
    EXPECT_EQ(table->set(0, CMD_P1_SET_BTSENDCTRL, 1, 0), -1);
    portal_injector()(nullptr, nullptr);
    EXPECT_EQ(table->set(0, CMD_P1_SET_BTSENDCTRL, 1, 0), -1);
    EXPECT_EQ(table->set(0, CMD_EVENT_CRADLE_SCANNERINFO, 0, 1), -1);
}

TEST_F(P1Stack, PacketSizeOfZeroIsRefusedAndTheSizeStays)
{
    EXPECT_EQ(table->set(0, CMD_P1_SET_PACKETSIZE, 0, 0), -1);
    EXPECT_EQ(table->set(0, CMD_P1_SET_PACKETSIZE, 0, 0x100), -1);  // low 8 bits are 0
    // 488 bytes still make two frames, so neither refused call changed the size of 244.
    EXPECT_EQ(write(kTag, pattern(488), kDest), 488);
    EXPECT_EQ(written().size(), 2u);
    recorder().written.clear();
    EXPECT_EQ(table->set(0, CMD_P1_SET_PACKETSIZE, 0, 100), 0);
    EXPECT_EQ(write(kTag, pattern(250), kDest), 250);
    const auto frames = written();
    ASSERT_EQ(frames.size(), 3u);
    // With size 100, 250 bytes split into 100, 100 and 50; each frame adds 12 bytes before the
    // payload and 4 after it.
    EXPECT_EQ(frames[2].bytes.size(), 50u + 16u);
}

TEST_F(P1Stack, CommandsOfTheLayerAndThoseItPassesDown)
{
    EXPECT_EQ(table->set(0, CMD_P1_SET_SWAPSIZE, 0, 0), -1);
    EXPECT_EQ(table->set(0, CMD_P1_SET_SWAPSIZE, 0, 0x10000), -1);  // beyond the 16-bit capacity
    EXPECT_EQ(table->set(0, CMD_P1_SET_SWAPSIZE, 0, 4096), 0);
    EXPECT_EQ(table->set(0, CMD_P1_SET_RXTIMEOUT, 0, 2), 0);
    DebugCapture& capture = trace();
    EXPECT_EQ(table->set(0, CMD_P1_SET_BTCONFIG, 5, 6), 0);  // reaches the virtual device
    EXPECT_EQ(capture.matching("hal_channel_set: cmd=0x0069, dev_id=0, ch_id=0.").size(), 1u);

    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_ID, 0, 0), 0);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_ID, 3, 0), 0);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_PROTOCOL_ATTR, 0, 0), 0x3F);
    // The marker value shows that the call returns 0 without writing through the pointer it was
    // given.
    unsigned int word = 0xABCD;
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_DEVNAME, reinterpret_cast<uintptr_t>(&word), 0), 0);
    EXPECT_EQ(word, 0xABCDu);
    EXPECT_EQ(table->get(0, CMD_P1_SET_PACKETSIZE, 0, 0), 0);  // get consumes nothing
    for (int i = 0; i < CHANNEL_ID_MAX; ++i)
        EXPECT_EQ(g_deviceIdx[i], 0) << i;
}

// With flow control on and no warning frame, the first frame uses the
// switch's permit and each further one waits out the 5 s; a warning frame
// received while a timed-out frame is sent releases the next at once.
TEST_F(P1Stack, FlowControlWithoutWarningFramesWaitsOutTheTimeOut)
{
    DebugCapture& capture = trace();
    os_test_clock_freeze();
    // No lock is needed: the hook callback runs on the writer thread, and the test reads the list
    // only after join.
    std::vector<uint64_t> written_at; // on the test clock, by the writer alone
    recorder().on_write = [&](size_t index) {
        written_at.push_back(os_monotonic_ms());
        if (index == 1) {
            // Clearing first makes the wait below match this warning frame's unlock, not an
            // earlier one. Waiting inside the hook ensures the permit is in place before the
            // writer asks for its next one.
            capture.clear();
            receive(warning_frame());
            EXPECT_TRUE(capture.wait_for("[-] Unlock data sending processor"));
        }
    };
    EXPECT_EQ(table->set(0, CMD_P1_SET_FLOWCTRL, 0, 1), 0);
    const uint64_t start = os_monotonic_ms();
    std::thread writer([&] { EXPECT_EQ(write(kTag, pattern(3 * 244), kDest), 3 * 244); });
    auto& r = recorder();
    // The predicate uses written_count(), which takes the recorder's mutex itself, so it must not
    // be called with that mutex held.
    EXPECT_TRUE(os_test_clock_advance_until([&] { return r.written_count() == 3; }, 500, 10000));
    writer.join();
    ASSERT_EQ(written_at.size(), 3u);
    EXPECT_EQ(written_at[0], start) << "the switch gives one permit";
    EXPECT_GE(written_at[1] - written_at[0], 5000u);
    // The upper bound leaves room for overshoot, since the clock moves in steps from this thread.
    EXPECT_LT(written_at[1] - written_at[0], 6000u);
    EXPECT_LT(written_at[2] - written_at[1], 1000u) << "released by the warning frame";
    EXPECT_FALSE(capture.matching("continue ... 0x00000000, SIGNALED").empty());
}

// A permit that arrives while a permitted frame is sent is dropped; each
// warning frame after it releases exactly one frame.
TEST_F(P1Stack, WarningFrameReleasesExactlyOneFrame)
{
    DebugCapture& capture = trace();
    // Index 0 is the frame sent on the switch's own permit, so this warning arrives while that
    // frame is still in the hook.
    recorder().on_write = [&](size_t index) {
        if (index == 0) {
            capture.clear();
            receive(warning_frame());
            EXPECT_TRUE(capture.wait_for("[-] Unlock data sending processor"));
        }
    };
    // On a frozen clock the permit wait cannot run out: any further frame
    // would be a permit's.
    os_test_clock_freeze();
    EXPECT_EQ(table->set(0, CMD_P1_SET_FLOWCTRL, 0, 1), 0);
    std::thread writer([&] { write(kTag, pattern(3 * 244), kDest); });
    auto& r = recorder();
    // wait() evaluates the predicate with the mutex held, so it reads written directly; calling
    // written_count() here would deadlock.
    EXPECT_TRUE(r.wait([&] { return r.written.size() == 1; }));
    // This limit runs on real time, not the frozen clock, so the check costs 200 ms but cannot
    // trigger the permit time-out.
    EXPECT_FALSE(r.wait([&] { return r.written.size() > 1; }, 200ms)) << "the dropped permit released a frame";
    receive(warning_frame());
    EXPECT_TRUE(r.wait([&] { return r.written.size() == 2; }, 2000ms));
    EXPECT_FALSE(r.wait([&] { return r.written.size() > 2; }, 200ms)) << "one warning released two frames";
    receive(warning_frame());
    EXPECT_TRUE(r.wait([&] { return r.written.size() == 3; }, 2000ms));
    writer.join();
    EXPECT_TRUE(capture.matching("TIMEOUT").empty());

    // Switching off releases a waiting writer and stops the pacing.
    EXPECT_EQ(table->set(0, CMD_P1_SET_FLOWCTRL, 0, 0), 0);
    const auto start = Clock::now();
    write(kTag, pattern(3 * 244), kDest);
    // Three paced frames from before plus three unpaced ones.
    EXPECT_EQ(r.written_count(), 6u);
    EXPECT_LT(Clock::now() - start, 2000ms);
}

TEST_F(P1Stack, ControlFramesAreNotPaced)
{
    EXPECT_EQ(table->set(0, CMD_P1_SET_FLOWCTRL, 0, 1), 0);
    write(kTag, pattern(10), kDest);  // takes the switch's permit
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i)
        table->set(0, CMD_P1_SET_BTSENDCTRL, 3, 0);
    // One data frame and three control frames. The permit is already used up, so a paced control
    // frame would wait 5 s and break the 2 s limit.
    EXPECT_EQ(recorder().written_count(), 4u);
    EXPECT_LT(Clock::now() - start, 2000ms);
}

// Two writers to the same address: every write's frames reach the hook
// back to back, so the peer can join each session frame's pieces.
TEST_F(P1Stack, ConcurrentWritersDoNotCutEachOthersFrames)
{
    // Yielding after each frame invites the other writer to run in the middle of a message, which
    // is where an interleaving would show.
    recorder().on_write = [](size_t) { os_yield(); };
    const int kWrites = 40;
    const size_t kSize = 5 * 244 - 17;  // five frames
    auto writer = [&](unsigned who) {
        for (int i = 0; i < kWrites; ++i) {
            // Fill bytes run from 100 to 139 for one writer and 200 to 239 for the other, so they
            // fit in a byte and no two writes share one.
            Bytes message(kSize, static_cast<u_int8_t>(who * 100 + i));
            EXPECT_EQ(write(kTag, message, kDest), static_cast<int>(kSize));
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    const auto frames = written();
    // 2 * 40 * 5 = 400 frames; the exact count keeps the steps of five below within the list.
    ASSERT_EQ(frames.size(), 2u * kWrites * 5);
    for (size_t i = 0; i < frames.size(); i += 5) {
        // The first byte names the write this group belongs to. Which writer goes first is left
        // open; only the unity of each group of five is checked.
        const u_int8_t first = payload_of(frames[i].bytes, kDest).at(0);
        Bytes joined;
        for (size_t k = i; k < i + 5; ++k) {
            const Bytes payload = payload_of(frames[k].bytes, kDest);
            joined.insert(joined.end(), payload.begin(), payload.end());
        }
        EXPECT_EQ(joined, Bytes(kSize, first)) << "write starting at frame " << i << " was cut";
    }
}

}  // namespace
