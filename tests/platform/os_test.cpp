// The OS layer keeps the Win32 semantics the stack relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug_capture.h"
#include "os.h"
#include "os_test_clock.h"
#include "os_test_hooks.h"

namespace {

struct EventCase {
    const char* name;
    bool manual_reset;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of raw bytes. It has to stay in the namespace of EventCase.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// Each TEST_P on this fixture runs once per event kind with a fresh, unsignalled event. Waiters
// declared inside a test body are joined before TearDown() deletes the event they use.
class EventTest : public ::testing::TestWithParam<EventCase> {
protected:
    void SetUp() override { ev = os_event_create(GetParam().manual_reset, 0); ASSERT_NE(ev, nullptr); }
    void TearDown() override { os_event_delete(ev); }
    os_event_t* ev = nullptr;
};

TEST_P(EventTest, UnsignalledWaitTimesOut)
{
    const uint64_t start = os_monotonic_ms();
    EXPECT_EQ(os_event_wait(ev, 50), OS_WAIT_TIMEOUT);
    // Ten milliseconds of slack allow for coarse clock ticks around the 50 ms wait.
    EXPECT_GE(os_monotonic_ms() - start, 40u);
}

TEST_P(EventTest, SignalGivenBeforeTheWaitIsKept)
{
    os_event_set(ev);
    EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_SIGNALED);
}

TEST_P(EventTest, ManualResetStaysSignalledAutoResetReleasesOnce)
{
    os_event_set(ev);
    ASSERT_EQ(os_event_wait(ev, 0), OS_WAIT_SIGNALED);
    // The first wait took the signal of an auto-reset event, so the second finds none; a
    // manual-reset event keeps it until os_event_reset().
    EXPECT_EQ(os_event_wait(ev, 0), GetParam().manual_reset ? OS_WAIT_SIGNALED : OS_WAIT_TIMEOUT);
}

TEST_P(EventTest, SignalsDoNotAccumulate)
{
    os_event_set(ev);
    os_event_set(ev);
    os_event_set(ev);
    os_event_reset(ev);
    EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_TIMEOUT);
    // Two sets with nobody waiting leave one signal: the first wait takes it and the second times
    // out. A manual-reset event would satisfy both waits, so it is left out.
    if (!GetParam().manual_reset) {
        os_event_set(ev);
        os_event_set(ev);
        EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_SIGNALED);
        EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_TIMEOUT);
    }
}

TEST_P(EventTest, SetFromAnotherThreadWakesTheWaiter)
{
    std::thread setter([&] {
        // The pause normally lets the main thread reach its wait first. If it doesn't, the signal
        // is kept and the test still passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        os_event_set(ev);
    });
    EXPECT_EQ(os_event_wait(ev, 5000), OS_WAIT_SIGNALED);
    setter.join();
}

INSTANTIATE_TEST_SUITE_P(Events, EventTest,
                         ::testing::Values(EventCase{"manual", true}, EventCase{"auto", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventWait, NullEventFails) { EXPECT_EQ(os_event_wait(nullptr, 0), OS_WAIT_FAILED); }

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads)
{
    os_critical_section_t* cs = os_cs_create();
    ASSERT_NE(cs, nullptr);
    os_cs_enter(cs);
    os_cs_enter(cs);  // the owner may enter again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        os_cs_enter(cs);
        entered = true;
        os_cs_leave(cs);
    });
    // Gives the other thread time to block on its enter, so that a lock freed too early by the
    // first leave would show in the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    os_cs_leave(cs);
    EXPECT_FALSE(entered.load());  // still held once
    os_cs_leave(cs);
    other.join();
    EXPECT_TRUE(entered.load());
    os_cs_delete(cs);
}

TEST(Thread, StartsStopsCooperativelyAndJoins)
{
    struct Worker {
        std::atomic<bool> stop{false};
        std::atomic<int> turns{0};
        // The wake event is auto-reset, one release per signal; the started event is manual-reset
        // and stays set once the worker runs.
        os_event_t* wake = os_event_create(0, 0);
        os_event_t* started = os_event_create(1, 0);
        os_thread_t* self = nullptr;
    } w;
    w.self = os_thread_start(
        [](void* arg) {
            auto* worker = static_cast<Worker*>(arg);
            os_event_set(worker->started);
            while (!worker->stop) {
                os_event_wait(worker->wake, OS_INFINITE);
                ++worker->turns;
            }
        },
        &w);
    ASSERT_NE(w.self, nullptr);
    EXPECT_FALSE(os_thread_is_current(w.self));
    ASSERT_EQ(os_event_wait(w.started, 5000), OS_WAIT_SIGNALED);
    // The flag must be set before the wake. In the reverse order the worker could take the signal,
    // still see the flag clear, and go back into an infinite wait that nothing ends.
    w.stop = true;
    os_event_set(w.wake);
    os_thread_join(w.self);
    // If the worker sees the flag before its first wait, it makes 0 turns; if it is already in the
    // wait, or about to enter it, the one signal gives it 1.
    EXPECT_LE(w.turns.load(), 1);
    os_event_delete(w.wake);
    os_event_delete(w.started);
}

TEST(Clock, IsMonotonicAndCountsMilliseconds)
{
    // Wait for the clock to advance 30 ms; real time must have passed too.
    const auto real_start = std::chrono::steady_clock::now();
    const uint64_t start = os_monotonic_ms();
    uint64_t last = start;
    // The five-second limit on the real clock ends the loop if the tested clock doesn't move; the
    // check after it then fails.
    while (last - start < 30 && std::chrono::steady_clock::now() - real_start < std::chrono::seconds(5)) {
        os_sleep_ms(5);
        const uint64_t now = os_monotonic_ms();
        ASSERT_GE(now, last);
        last = now;
    }
    EXPECT_GE(last - start, 30u);
    // Asks for 25 ms rather than 30, since the two clocks may tick at different steps.
    EXPECT_GE(std::chrono::steady_clock::now() - real_start, std::chrono::milliseconds(25));
    os_yield();
}

// A timed wait on its own thread, with what it returned. Its end is
// awaited on the real clock: the test clock stands still.
struct TimedWaiter {
    TimedWaiter(os_event_t* ev, uint32_t timeout_ms)
        : thread([=, this] {
              const int r = os_event_wait(ev, timeout_ms);
              // The result is stored under the mutex that returned() holds while testing it, so
              // the notification can't fall between that test and its sleep.
              std::lock_guard<std::mutex> lock(mutex);
              result = r;
              ended.notify_all();
          })
    {
    }
    ~TimedWaiter()
    {
        // An hour is longer than the timeouts these tests use, so a wait still asleep on the
        // frozen clock expires and the join can finish.
        if (!returned(0))
            os_test_clock_advance(3600000); // a failed case ends instead of hanging
        thread.join();
    }
    // True once `count` threads sleep in their waits on the test clock.
    static bool asleep(unsigned count = 1)
    {
        // Polls for about five real seconds at most. The comparison after it is exact, so more
        // sleepers than expected also give false.
        for (int i = 0; i < 5000 && os_test_clock_waits() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return os_test_clock_waits() == count;
    }
    bool returned(int real_ms)
    {
        // Waits on the real clock and changes nothing, so it can be called repeatedly; 0 just asks
        // for the present state. A test reads the result field after this has returned true.
        std::unique_lock<std::mutex> lock(mutex);
        return ended.wait_for(lock, std::chrono::milliseconds(real_ms), [&] { return result != -100; });
    }
    std::mutex mutex;
    std::condition_variable ended;
    // Marks a wait that hasn't returned, so it must differ from the OS_WAIT_ values.
    int result = -100;
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the mutex, condition and result as soon as it starts.
    std::thread thread;
};

TEST(TestClock, StandsStillUntilAdvanced)
{
    os_test_clock_freeze();
    const uint64_t start = os_monotonic_ms();
    os_sleep_ms(30);
    EXPECT_EQ(os_monotonic_ms(), start);
    os_test_clock_advance(1500);
    EXPECT_EQ(os_monotonic_ms(), start + 1500);
    os_test_clock_freeze(); // already frozen: changes nothing
    EXPECT_EQ(os_monotonic_ms(), start + 1500);
}

TEST_P(EventTest, ATimedWaitExpiresWhenTheTestClockReachesItsDeadline)
{
    os_test_clock_freeze();
    TimedWaiter waiter(ev, 5000);
    // The waiter must be asleep before the clock moves, or it could take its deadline from the
    // later time. Asleep at T, it is due at T+5000: after 4999 it has 1 ms left, and the next step
    // of 1 ends it.
    ASSERT_TRUE(TimedWaiter::asleep());
    os_test_clock_advance(4999);
    EXPECT_FALSE(waiter.returned(100)) << "returned before its deadline";
    os_test_clock_advance(1);
    ASSERT_TRUE(waiter.returned(5000));
    EXPECT_EQ(waiter.result, OS_WAIT_TIMEOUT);
    EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_TIMEOUT) << "a zero wait does not wait for the clock";
}

TEST_P(EventTest, AWaitOnTheFrozenClockIsStillReleasedBySet)
{
    os_test_clock_freeze();
    TimedWaiter waiter(ev, 1000);
    // No need to wait for the sleeper here: a set that comes before the wait is kept and releases
    // it just the same.
    os_event_set(ev);
    ASSERT_TRUE(waiter.returned(5000));
    EXPECT_EQ(waiter.result, OS_WAIT_SIGNALED);
}

// A wait begun on the real clock goes on, with what is left of it, on the
// test clock once frozen.
TEST_P(EventTest, AWaitBegunOnTheRealClockMovesToTheTestClock)
{
    TimedWaiter waiter(ev, 60000);
    os_test_clock_freeze();
    // The wait may begin before or after the freeze. Either way at most 60000 ms are left once it
    // sleeps on the test clock, so the advance below is enough.
    ASSERT_TRUE(TimedWaiter::asleep());
    os_test_clock_advance(60000);
    ASSERT_TRUE(waiter.returned(5000));
    EXPECT_EQ(waiter.result, OS_WAIT_TIMEOUT);
}

// What one set releases, with the waiters known to be asleep: every one of
// a manual-reset event (even if it is reset at once), one of an auto-reset
// event, which then stays unsignalled.
TEST_P(EventTest, OneSetReleasesEverySleeperOrExactlyOne)
{
    os_test_clock_freeze();
    TimedWaiter a(ev, 5000), b(ev, 5000), c(ev, 5000);
    ASSERT_TRUE(TimedWaiter::asleep(3));
    os_event_set(ev);
    // The reset comes before the sleepers have surely run again. They must count as released by
    // the set itself, not by finding the event still signalled when they wake.
    if (GetParam().manual_reset)
        os_event_reset(ev);
    TimedWaiter* waiters[] = {&a, &b, &c};
    int released = 0;
    // For an auto-reset event two of the three calls are meant to run out, so they wait just 100
    // ms; a manual-reset event gets the long limit because all three should return.
    for (TimedWaiter* w : waiters)
        released += w->returned(GetParam().manual_reset ? 5000 : 100) ? 1 : 0;
    EXPECT_EQ(released, GetParam().manual_reset ? 3 : 1);
    EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_TIMEOUT);
    // Ends the waits that the set left asleep: none for a manual-reset event (3 - 3), two for an
    // auto-reset one (3 - 1).
    os_test_clock_advance(5000);
    int timed_out = 0;
    for (TimedWaiter* w : waiters) {
        ASSERT_TRUE(w->returned(5000));
        timed_out += w->result == OS_WAIT_TIMEOUT ? 1 : 0;
    }
    EXPECT_EQ(timed_out, 3 - released);
}

// Each set of an auto-reset event with a sleeper left releases one more,
// however quickly the sets follow one another.
TEST(AutoResetEvent, EachSetReleasesAnotherSleeper)
{
    os_event_t* ev = os_event_create(0, 0);
    ASSERT_NE(ev, nullptr);
    os_test_clock_freeze();
    {
        // The inner block joins both waiters before the event is deleted below.
        TimedWaiter a(ev, 5000), b(ev, 5000);
        ASSERT_TRUE(TimedWaiter::asleep(2));
        os_event_set(ev);
        // Comes while the first released thread may not have run yet. If it merged with the first
        // set, as sets do when nobody waits, one waiter would stay asleep.
        os_event_set(ev);
        ASSERT_TRUE(a.returned(5000));
        ASSERT_TRUE(b.returned(5000));
        EXPECT_EQ(a.result, OS_WAIT_SIGNALED);
        EXPECT_EQ(b.result, OS_WAIT_SIGNALED);
        EXPECT_EQ(os_event_wait(ev, 0), OS_WAIT_TIMEOUT) << "both signals were taken";
    }
    os_event_delete(ev);
}

TEST(LocalTime, FieldsAreInRange)
{
    // Zeroed first, so a call that fills in nothing fails the year check.
    os_local_time_t t{};
    os_get_local_time(&t);
    EXPECT_GE(t.wYear, 2020);
    EXPECT_LE(t.wHour, 23);
    EXPECT_LE(t.wMinute, 59);
    EXPECT_LE(t.wMilliseconds, 999);
}

TEST(DebugOutput, ReachesTheInstalledListenerOnly)
{
    {
        DebugCapture capture;
        EXPECT_TRUE(os_debug_output_listened());
        os_debug_output("one line\n");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0], "one line\n");
    }
    os_debug_output("nobody listens\n");  // must not crash
}

// Lines written from many threads at once each arrive whole and alone.
TEST(DebugOutput, LinesFromManyThreadsArriveWhole)
{
    constexpr int kThreads = 8, kLines = 2000;
    DebugCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            char line[128];
            for (int i = 0; i < kLines; ++i) {
                std::snprintf(line, sizeof line, "T%d line %05d %s\n", t, i, "0123456789abcdefghijklmnopqrstuvwxyz");
                os_debug_output(line);
            }
        });
    for (auto& w : writers)
        w.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    int cut = 0;
    for (const auto& l : lines)
        cut += (l.size() != 51 || l[0] != 'T' || l.find('\n') != l.size() - 1) ? 1 : 0;
    EXPECT_EQ(cut, 0);
}

std::string file_text(const std::string& path)
{
    // Binary mode keeps line ends as they are in the file, so the comparison also covers them. A
    // file that can't be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The trace that ORVEX_TRACE names, through the call the loader makes: lines
// at or above its level, in both line formats, beside an installed sink.
TEST(DebugOutput, TraceWritesTheLinesAtOrAboveItsLevelToItsFile)
{
    const std::string path = "os_test_trace.log";
    // Clears what an earlier run left behind, so the final comparison sees just this run's lines.
    std::remove(path.c_str());
    if (os_debug_output_trace_to((path + ":4").c_str()) == -1)
        GTEST_SKIP() << "no environment trace on this platform";
    EXPECT_TRUE(os_debug_output_listened());
    {
        DebugCapture capture;
        os_debug_output("12:00:00.5   V P1/HAL  : [f] low\n");
        os_debug_output("12:00:00.250 W P1/HAL  : [f] warned\n");
        os_debug_output("I HAL/CH  : [g] low\n");
        os_debug_output("E HAL/CH  : [g] failed\n");
        os_debug_output("anything else\n");
        EXPECT_EQ(capture.lines().size(), 5u) << "the sink sees every line";
    }
    // The capture is gone, so the trace alone must count as a listener until the null call ends
    // it.
    EXPECT_TRUE(os_debug_output_listened());
    EXPECT_EQ(os_debug_output_trace_to(nullptr), 0);
    EXPECT_FALSE(os_debug_output_listened());
    os_debug_output("after the end\n");
    EXPECT_EQ(file_text(path), "12:00:00.250 W P1/HAL  : [f] warned\nE HAL/CH  : [g] failed\nanything else\n");
    std::remove(path.c_str());
}

TEST(DebugOutput, TraceRefusesWhatNamesNothingUsable)
{
    if (os_debug_output_trace_to("stderr") == -1)
        GTEST_SKIP() << "no environment trace on this platform";
    // Levels 0 and 8 are out of range (7 is accepted below), ":3" has no name before the level,
    // and the last path lies in a folder that isn't there. A refusal must also leave no earlier
    // trace running, including one begun by the probe above.
    for (const char* text : {"stderr:0", "stderr:8", ":3", "no-such-folder/trace.log"}) {
        EXPECT_EQ(os_debug_output_trace_to(text), -1) << text;
        EXPECT_FALSE(os_debug_output_listened()) << text;
    }
    EXPECT_EQ(os_debug_output_trace_to("stderr:7"), 0);
    EXPECT_EQ(os_debug_output_trace_to(""), 0);
    EXPECT_FALSE(os_debug_output_listened());
}

TEST(Library, MissingLibraryAndSymbolAreNull)
{
    EXPECT_EQ(os_library_open("no-such-library-anywhere.bin"), nullptr);
    EXPECT_EQ(os_library_symbol(nullptr, "x"), nullptr);
    os_library_close(nullptr);
}

TEST(Readable, RefusesNullAndBytesOnAnUnreadablePage)
{
    int word = 0;
    EXPECT_TRUE(os_is_readable(&word, sizeof word));
    EXPECT_TRUE(os_is_readable(&word, 0));
    EXPECT_FALSE(os_is_readable(nullptr, 4));

    const size_t kBlock = 64;
    // The block ends right where the unreadable page begins: offsets 0 to 63 can be read and
    // offset 64 can't.
    auto* block = static_cast<const unsigned char*>(os_test_block_before_unreadable_page(kBlock));
    ASSERT_NE(block, nullptr);
    struct Case {
        size_t offset, n;
        bool readable;
    };
    // A range counts as readable only if all of it is: offset 60 with 16 bytes covers 60 to 75,
    // and though 60 to 63 are readable the answer is no.
    const Case cases[] = {
        {0, kBlock, true},       // up to the last readable byte
        {kBlock - 1, 1, true},
        {0, kBlock + 1, false},  // one byte over
        {kBlock - 4, 16, false}, // a record that starts readable
        {kBlock, 1, false},      // wholly on the unreadable page
        {kBlock + 100, 20, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os_is_readable(block + c.offset, c.n) != 0, c.readable) << c.offset << "+" << c.n;
    // The range starts 2 below the highest address, so adding 8 wraps to address 5. A check that
    // merely compared the end with a limit would take that for a low, valid end.
    EXPECT_FALSE(os_is_readable(reinterpret_cast<const void*>(~uintptr_t{0} - 2), 8)) << "wraps around";
    os_test_block_release(const_cast<unsigned char*>(block), kBlock);
}

}  // namespace
