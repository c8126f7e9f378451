// Fast recovery: the transmit time-out that follows the link's round trip,
// and the rules that recover a lost tail of a window, a lost notice or a
// lost "ready" in round trips instead of the configured time-out.
#include <atomic>

#include "hal_p2_rto.h"
#include "os.h"
#include "os_test_clock.h"
#include "session_fixture.h"

namespace session_test {
namespace {

TEST(FastRecoveryTimer, FollowsTheRoundTripBacksOffAndStaysWithinItsBounds)
{
    struct Step {
        char what;      // 's' sample, 'e' expiry without progress, 'p' progress
        uint32_t value; // the sample's round trip, ms
        uint32_t timeout;
    };
    const uint32_t ceiling = 5000;
    const std::vector<Step> steps = {
        {'s', 100, 300},  // first sample: 100 + 4 * 50
        {'s', 100, 248},  // the deviation shrinks: 100 + 4 * 37
        {'e', 0, 496},    // doubled
        {'e', 0, 992},    // and again
        {'p', 0, 248},    // progress ends the back-off
        {'s', 4, 292},    // 88 + 4 * 51: a sample far off widens the deviation
    };
    rto_estimator rto;
    EXPECT_EQ(rto.timeout_ms(ceiling), ceiling) << "nothing measured: the configured time-out";
    for (const Step& step : steps) {
        if (step.what == 's')
            rto.sample(step.value);
        else if (step.what == 'e')
            rto.expired();
        else
            rto.progress();
        EXPECT_EQ(rto.timeout_ms(ceiling), step.timeout) << step.what << " " << step.value;
    }
    rto_estimator fast;
    fast.sample(0);
    EXPECT_EQ(fast.timeout_ms(ceiling), kFastRecoveryFloorMs) << "never below the floor";
    rto_estimator slow;
    slow.sample(3000);
    EXPECT_EQ(slow.timeout_ms(ceiling), ceiling) << "never above the configured time-out";
    for (int i = 0; i < 40; ++i)
        fast.expired();
    EXPECT_EQ(fast.timeout_ms(ceiling), ceiling);
}

using FastRecovery = SessionLayer;

// A message through a device that loses one frame of it or withholds its
// "ready", with the configured time-out of 5 s: how much test time passes
// before the writer learns of delivery.
TEST_F(FastRecovery, RecoversALostTailNoticeOrReadyInRoundTripsNotTimeOuts)
{
    os_test_clock_freeze();
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 5);
    struct Case {
        const char* name;
        bool fast;
        size_t size;         // 3 packets: one window; 5: a notice after four
        bool lose_last_once; // the first copy of the last packet is lost
        bool answer_notices; // false: every notice or its "ready" is lost
        uint32_t at_least_ms, at_most_ms;
    };
    const Case cases[] = {
        {"lost tail, designed timing", false, 3000, true, true, 5000, 5200},
        {"lost tail, fast recovery: the last window's notice", true, 3000, true, true, 0, 100},
        {"lost tail and lost ready, fast recovery: the time-out", true, 3000, true, false, 40, 400},
        {"lost ready, designed timing", false, 5000, false, false, 5000, 5200},
        {"lost ready, fast recovery", true, 5000, false, false, 40, 400},
    };
    unsigned task = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set(CMD_SESSION_SET_FASTRECOVERY, c.fast ? 1 : 0), 0);
        // A clean message first: the round trip is measured.
        ASSERT_EQ(send(task++, pattern(2048)), 0);
        const unsigned last = static_cast<unsigned>((c.size + 1023) / 1024) - 1;
        auto lost = std::make_shared<std::atomic<bool>>(false);
        const unsigned this_task = task;
        device.set_behaviour({.answer_notices = c.answer_notices, .lose = [=](const PACKET_DESC& d) {
                                  return c.lose_last_once && d.u16TaskID == this_task && d.u16PacketID == last &&
                                         !lost->exchange(true);
                              }});
        std::atomic<bool> done{false};
        int was_delivered = -1;
        const uint64_t start = os_monotonic_ms();
        AsyncSend writer([&] {
            const int state = send(this_task, pattern(c.size, this_task));
            was_delivered = delivered();
            done = true;
            return state;
        });
        // Fine steps where round trips count, coarse ones where time-outs do.
        ASSERT_TRUE(os_test_clock_advance_until([&] { return done.load(); }, c.fast ? 10 : 100, 10000));
        const uint64_t took = os_monotonic_ms() - start;
        EXPECT_EQ(writer.result(), 0);
        EXPECT_EQ(was_delivered, 1);
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LE(took, c.at_most_ms);
        device.set_behaviour({});
        ++task;
    }
}

TEST_F(FastRecovery, CommandsTakeTheirRangesAndRefuseTheRest)
{
    struct Case {
        unsigned cmd, value;
        int result;
    };
    const Case cases[] = {{CMD_SESSION_SET_TXTIMEOUTMS, 1, 0},      {CMD_SESSION_SET_TXTIMEOUTMS, 65535, 0},
                          {CMD_SESSION_SET_TXTIMEOUTMS, 65536, -1}, {CMD_SESSION_SET_TXTIMEOUTMS, 0, 0},
                          {CMD_SESSION_SET_FASTRECOVERY, 1, 0},     {CMD_SESSION_SET_FASTRECOVERY, 0, 0},
                          {CMD_SESSION_SET_FASTRECOVERY, 2, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(set(c.cmd, c.value), c.result) << c.cmd << " " << c.value;
}

// The millisecond time-out replaces the seconds value while set.
TEST_F(FastRecovery, AMillisecondTimeOutResendsAtItsOwnPace)
{
    os_test_clock_freeze();
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30);
    ASSERT_EQ(set(CMD_SESSION_SET_TXTIMEOUTMS, 200), 0);
    auto lost = std::make_shared<std::atomic<bool>>(false);
    device.set_behaviour({.lose = [=](const PACKET_DESC& d) { return d.u16PacketID == 2 && !lost->exchange(true); }});
    std::atomic<bool> done{false};
    const uint64_t start = os_monotonic_ms();
    AsyncSend writer([&] {
        const int state = send(1, pattern(3000));
        done = true;
        return state;
    });
    ASSERT_TRUE(os_test_clock_advance_until([&] { return done.load(); }, 10, 5000));
    const uint64_t took = os_monotonic_ms() - start;
    EXPECT_EQ(writer.result(), 0);
    EXPECT_GE(took, 200u);
    EXPECT_LE(took, 400u);
}

} // namespace
} // namespace session_test
