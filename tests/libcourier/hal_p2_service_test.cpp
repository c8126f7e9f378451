// The session service: its commands and their routing, the event path to
// the host, a second open, and shut-down.
#include <string>

#include "debug_capture.h"
#include "log.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using SessionService = SessionLayer;

TEST_F(SessionService, MapsTheLogLevelOfCommandFiveAndPassesItDown)
{
    struct Case {
        unsigned lParam;
        int level;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {4, 4}, {6, 6}, {7, 7}, {9, 7}};
    DebugCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lParam);
        capture.clear();
        EXPECT_EQ(set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, c.lParam), 0);
        // The channel layer got the command and took the level as its own:
        // its verbose trace of the command shows only at a verbose level.
        EXPECT_EQ(!capture.matching("cmd=0x0005, wParam=0x0, lParam=0x" + std::to_string(c.lParam) + ".").empty(),
                  c.level == 1);
        capture.clear();
        __cxx_utils_log_print(c.level - 1 > 0 ? c.level - 1 : 0, "TEST", "below");
        __cxx_utils_log_print(c.level, "TEST", "at");
        EXPECT_TRUE(capture.matching("below").empty());
        EXPECT_EQ(capture.matching(": at").size(), 1u);
    }
}

TEST_F(SessionService, StoresItsSettingsAndPassesEveryOtherCommandDown)
{
    EXPECT_EQ(set(CMD_SESSION_SET_SND_RETRYTIMES, 3), 0);
    EXPECT_EQ(set(CMD_SESSION_SET_TXTIMEOUTSEC, 4), 0);
    EXPECT_EQ(set(CMD_SESSION_SET_RXTIMEOUTSEC, 3), 0);
    EXPECT_EQ(set(CMD_SESSION_START, 1), 0) << "the virtual device answers 0";
    EXPECT_EQ(set(CMD_SESSION_END, 1), 0);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_PROTOCOL_ATTR, 0, 0), 0x3F);
    EXPECT_EQ(table->read(0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(table->suspend(0, 1), 0);
    EXPECT_EQ(table->resume(0), 0);
}

TEST_F(SessionService, RefusesAPacketSizeOfZeroAndKeepsThePreviousOne)
{
    EXPECT_EQ(set(CMD_SESSION_SET_PACKETSIZE, 512), 0);
    EXPECT_EQ(set(CMD_SESSION_SET_PACKETSIZE, 0), E_ERROR);
    EXPECT_EQ(set(CMD_SESSION_SET_PACKETSIZE, 0x10000), E_ERROR) << "low 16 bits are 0";
    // At the kept size of 512, 1024 bytes make two full frames.
    EXPECT_EQ(send(1, pattern(1024)), 0);
    size_t frames = 0;
    for (const auto& f : device.frames())
        if (f.data) {
            ++frames;
            EXPECT_EQ(f.payload.size(), 512u);
        }
    EXPECT_EQ(frames, 2u);
}

TEST_F(SessionService, PassesEventsOfThePhysicalLayerToTheHostUnchanged)
{
    // Four different values, so that swapped arguments would show.
    EXPECT_EQ(input_event_callback(0x1234, 7, 8, 9), 42);
    ASSERT_EQ(host_events().size(), 1u);
    EXPECT_EQ(host_events()[0].tag, 0x1234u);
    EXPECT_EQ(host_events()[0].number, 7u);
    EXPECT_EQ(host_events()[0].lparam, 8u);
    EXPECT_EQ(host_events()[0].dwData, 9u);
}

TEST_F(SessionService, ASecondRegistrationAndOpenWhileOpenLeaveTheRunningLayerAsItIs)
{
    EXPECT_EQ(send(1, pattern(3000)), 0);
    EXPECT_EQ(hal_p2_register(host_data, host_event, 0), table);
    EXPECT_EQ(table->get(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1) << "the channels are not registered again";
    EXPECT_EQ(table->open(0, nullptr), E_OK);
    EXPECT_EQ(send(2, pattern(3000)), 0);
    device.send_packet(remote::kDeviceAddress, 3, 0, 1, 10, pattern(10));
    // Both sends go to the device, so the packet from the device is the host's only entry.
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 1; }));
    EXPECT_EQ(device.messages().size(), 2u);
}

TEST_F(SessionService, ClosingReleasesAWaitingWriteAtOnceAndOnlyOnce)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    // Without acknowledgements the waiting write cannot complete by itself.
    device.set_behaviour({.acks = [](const PACKET_DESC&) { return 0; }});
    int writer_delivered = -1;
    AsyncSend writer([&] {
        const int state = send(1, pattern(2000));
        // Read on the writing thread, because the result is kept per thread.
        writer_delivered = delivered();
        return state;
    });
    // 2000 bytes make packets 0 and 1, so the whole message has reached the device before the
    // close.
    ASSERT_TRUE(device.wait_until([&] { return copies_of(1, 1) >= 1; }));
    device.detach();

    const auto start = Clock::now();
    EXPECT_EQ(table->close(), E_OK);
    EXPECT_LT(Clock::now() - start, 1s);
    // Fetch the result before reading writer_delivered, which the other thread sets. A task
    // dropped by its time-out releases the writer with 0, so a nonzero state tells the close
    // apart.
    EXPECT_NE(writer.result(), 0) << "not delivered";
    EXPECT_EQ(writer_delivered, 0);
    EXPECT_EQ(table->close(), E_OK);
    EXPECT_EQ(send(2, pattern(10)), E_ERROR) << "closed";
    // Unlike an open while the layer is running, which returns E_OK.
    EXPECT_EQ(table->open(0, nullptr), E_ERROR) << "opened once per load";
}

} // namespace
} // namespace session_test
