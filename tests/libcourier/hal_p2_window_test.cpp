// The transmit window command, and whole messages each way with windows from
// 1 to 64 over a link that loses frames.
#include <map>
#include <memory>
#include <string>

#include "session_fixture.h"

namespace session_test {
namespace {

using TransmitWindow = SessionLayer;

// Data frames of task `task` the device received before the first window
// notice: the window in effect.
size_t frames_before_notice(const std::vector<remote::Frame>& frames, unsigned task)
{
    size_t n = 0;
    for (const auto& f : frames) {
        // The first notice ends the count, since data frames after it belong to later windows.
        // With a window of 4, four frames have been counted by then.
        if (!f.data && f.number == E_RESPONE && f.response.u8Status == E_REMOTE_SEND_COMPLETE)
            return n;
        n += f.data && f.desc.u16TaskID == task;
    }
    return n;
}

TEST_F(TransmitWindow, CommandEightSetsTheWindowFromOneToSixtyFourAndRefusesTheRest)
{
    struct Case {
        unsigned value;
        int result;
        size_t window; // in effect afterwards
    };
    // Row order matters: a refused value must leave the previous window in effect, so 65 still
    // shows 1, and the first row shows the starting window, 4. Cut to 16 bits, 0x10004 would pass
    // for 4, so its refusal shows that the whole value is checked.
    const Case cases[] = {{0, E_ERROR, 4}, {1, 0, 1}, {65, E_ERROR, 1}, {64, 0, 64},
                          {0x10004, E_ERROR, 64}, {16, 0, 16}, {4, 0, 4}};
    unsigned task = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(set(CMD_SESSION_SET_TXWINDOW, c.value), c.result);
        const size_t before = device.frames().size();
        // At 1024 bytes a packet this makes 70 packets, more than the largest window, so a notice
        // is due before the message ends in each row.
        ASSERT_EQ(send(task, pattern(70 * 1024, task)), 0);
        const auto all = device.frames();
        EXPECT_EQ(frames_before_notice({all.begin() + static_cast<long>(before), all.end()}, task), c.window);
        ++task;
    }
}

class WindowedMessages : public SessionLayer, public ::testing::WithParamInterface<unsigned> {};

// The first copy of every 37th packet, and of the last, is lost.
bool lost_first_copy(unsigned id, unsigned earlier_sends) { return earlier_sends == 0 && (id % 37 == 5 || id == 1023); }

TEST_P(WindowedMessages, AMebibyteReachesTheDeviceWholeThroughALossyLink)
{
    const unsigned window = GetParam();
    ASSERT_EQ(set(CMD_SESSION_SET_TXWINDOW, window), 0);
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    // The hook captures both pointers by value, so the counts and their mutex live as long as the
    // device keeps the hook.
    auto copies = std::make_shared<std::map<unsigned, unsigned>>();
    auto guard = std::make_shared<std::mutex>();
    device.keep_frames(false);
    device.set_behaviour({.lose = [copies, guard](const PACKET_DESC& d) {
        std::lock_guard<std::mutex> lock(*guard);
        // The increment yields the count before this send: 0 for a first copy, which may be lost,
        // and 1 for its repeat, which gets through.
        return lost_first_copy(d.u16PacketID, (*copies)[d.u16PacketID]++);
    }});
    const Bytes message = pattern(1048576, window);
    EXPECT_EQ(send(9, message), 0);
    EXPECT_EQ(delivered(), 1);
    const auto messages = device.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].bytes == message);
}

TEST_P(WindowedMessages, AMebibyteFromTheDeviceArrivesWholeThroughALossyLink)
{
    const unsigned window = GetParam();
    const Bytes message = pattern(1048576, window + 100);
    ASSERT_TRUE(device.send_message_lossy(remote::kDeviceAddress, 9, message, 1024, window, lost_first_copy, 200ms));
    const u_int64_t tag = peer_tag(remote::kDeviceAddress, 9);
    // Waiting for the exact byte total comes first; only then is the joined content compared.
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, tag) == message.size(); }));
    EXPECT_TRUE(host().joined(tag) == message);
}

// Both tests run once per window, under names such as Window16.
INSTANTIATE_TEST_SUITE_P(Windows, WindowedMessages, ::testing::Values(1u, 4u, 16u, 64u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Window" + std::to_string(info.param);
                         });

} // namespace
} // namespace session_test
