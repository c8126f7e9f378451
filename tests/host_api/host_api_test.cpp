// The host API through its real exports, loaded by name and called through
// standard-call pointers, as a host application does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstring>

#include "host_stack.h"
#include "os_test_clock.h"
#include "os_test_hooks.h"

namespace {

using namespace std::chrono_literals;

// The two addresses share no byte, so a frame that shows kDest cannot have taken the local address
// by mistake.
const uint8_t kLocal[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
const uint8_t kDest[6] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25};

// Registered so that the stack opens; the tests below judge return values and written blocks, not
// deliveries.
int ignore_data(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

// RegisterCallback gives E_ERROR to a second registration, and LibShutdown does not undo the
// first, so tests that open the stack cannot follow one another in the same process.
class HostApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(api.load()); }

    // Start-up, registration and the recording write hook, in the order of use.
    void open_stack()
    {
        // The order matters: the hook is refused with 0 before start-up and again before
        // registration. A failed assertion here leaves this helper, not the test that called it.
        ASSERT_EQ(api.LibStartup(0), 1);
        ASSERT_EQ(api.RegisterCallback(ignore_data, ignore_event), E_OK);
        ASSERT_EQ(api.SetHookDeviceWrite(wire::write_hook), 1);
    }

    HostApi& api = host_api();
};

// ---- Send options -------------------------------------------------------

enum class Framing { raw, physical_only, session };

// One option record and what it must lead to: the framing found on the wire, and whether SendData
// stays blocked until the peer answers.
struct OptionCase {
    const char* name;
    bool has_record;
    // Used when has_record is set; otherwise SendData gets a null pointer.
    SendOption_T record;
    Framing framing;
    bool waits;
};
// GoogleTest finds this by overload and shows the case's name in a failure instead of the struct's
// bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class SendOptions : public HostApiTest, public ::testing::WithParamInterface<OptionCase> {};

bool any_block(const std::vector<WireBlock>& b) { return !b.empty(); }

// Holds the peer's answers back during the send, which shows whether SendData depends on them,
// then rebuilds the message from the recorded blocks in the way the expected framing calls for.
TEST_P(SendOptions, ChooseTheFramingAndWhetherTheSendWaits)
{
    const OptionCase& c = GetParam();
    open_stack();
    ASSERT_TRUE(peer::connect());
    const std::vector<uint8_t> message = test_message(1500); // two session packets
    // Closed before the send starts; otherwise an acknowledgement could slip through and end a
    // waiting send before the check.
    peer::close_gate();

    std::atomic<bool> returned{false};
    std::atomic<int> result{-7};
    // On a thread of its own, because a waiting send can end only after this thread has opened the
    // gate.
    std::thread sender([&] {
        result = api.SendData(0, 0x123, message.data(), static_cast<unsigned>(message.size()), kLocal, kDest,
                              c.has_record ? &c.record : nullptr);
        returned = true;
    });
    if (c.waits) {
        // The peer's acknowledgements are held back: a waiting send cannot end.
        ASSERT_TRUE(peer::wait_held(1, 5s));
        EXPECT_FALSE(returned);
        peer::open_gate();
    }
    // In the cases that do not wait the gate is still closed here, so the join together with the
    // result 1 shows that the send needed no answer.
    sender.join();
    EXPECT_EQ(result, 1);
    // For the cases that did not wait. Where the gate is open already nothing is held, and the
    // call does nothing.
    peer::open_gate();

    // This snapshot serves the two framings without session packets, whose blocks must be out when
    // SendData returns. The session case waits and takes a fresh one.
    const auto blocks = wire::blocks();
    std::vector<uint8_t> carried;
    switch (c.framing) {
    case Framing::raw:
        for (const auto& b : blocks) {
            carried.insert(carried.end(), b.bytes.begin(), b.bytes.end());
            // With no physical frame to carry the address, the destination has to arrive in the
            // descriptor passed beside the bytes.
            ASSERT_TRUE(b.has_descriptor);
            EXPECT_EQ(std::vector<uint8_t>(b.descriptor.u8DestMac, b.descriptor.u8DestMac + 6),
                      std::vector<uint8_t>(kDest, kDest + 6));
        }
        break;
    case Framing::physical_only:
        for (const auto& f : physical_data_frames(blocks))
            carried.insert(carried.end(), f.payload.begin(), f.payload.end());
        EXPECT_TRUE(session_data_frames(physical_data_frames(blocks)).empty());
        break;
    case Framing::session:
        // A send that does not wait may return before its second packet is written.
        ASSERT_TRUE(wire::wait_until(
            [](const std::vector<WireBlock>& b) { return session_data_frames(physical_data_frames(b)).size() >= 2; },
            5s));
        for (const auto& f : session_data_frames(physical_data_frames(wire::blocks()))) {
            // Takes a packet when its number is the one due: 0 bytes carried make packet 0 due,
            // and 1024 / 1024 makes packet 1 due, which passes over a repeat of packet 0.
            if (f.task_id == 0x123 && f.packet_id == carried.size() / 1024)
                carried.insert(carried.end(), f.payload.begin(), f.payload.end());
        }
        break;
    }
    EXPECT_EQ(carried, message);
}

// The record's first number is its size: 16 and 20 are honoured, while 12 and 24 count as no
// record even with both skip flags set. The physical flag alone, {16, 1, 0, 1, 0}, still gives
// full framing. Once the session layer is skipped the wait flag has no effect: {16, 0, 1, 1, 0}
// must return with the gate closed.
INSTANTIATE_TEST_SUITE_P(
    HostApi, SendOptions,
    ::testing::Values(OptionCase{"NullRecord", false, {}, Framing::session, true},
                      OptionCase{"Size12Ignored", true, {12, 1, 1, 0, 0}, Framing::session, true},
                      OptionCase{"Size24Ignored", true, {24, 1, 1, 0, 0}, Framing::session, true},
                      OptionCase{"Size16Wait", true, {16, 0, 0, 1, 0}, Framing::session, true},
                      OptionCase{"Size16NoWait", true, {16, 0, 0, 0, 0}, Framing::session, false},
                      OptionCase{"Size20NoWait", true, {20, 0, 0, 0, 0xFFFFFFFF}, Framing::session, false},
                      OptionCase{"Size16SkipPhysicalAloneStillFramed", true, {16, 1, 0, 1, 0}, Framing::session, true},
                      OptionCase{"Size16SkipSession", true, {16, 0, 1, 1, 0}, Framing::physical_only, false},
                      OptionCase{"Size20SkipSession", true, {20, 0, 1, 1, 5}, Framing::physical_only, false},
                      OptionCase{"Size16SkipBoth", true, {16, 1, 1, 1, 0}, Framing::raw, false},
                      OptionCase{"Size20SkipBoth", true, {20, 1, 1, 0, 0xFFFFFFFF}, Framing::raw, false}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// A record or an address whose bytes run into an unreadable page counts as
// absent: the send goes out as with none, and the process goes on.
TEST_F(HostApiTest, RecordsAndAddressesThatCannotBeReadCountAsAbsent)
{
    open_stack();
    // A send without options waits for its acknowledgement, so a peer has to be there to answer.
    ASSERT_TRUE(peer::connect());
    const size_t kTail = 4; // readable bytes before the unreadable page
    auto* edge = static_cast<uint8_t*>(os_test_block_before_unreadable_page(kTail));
    ASSERT_NE(edge, nullptr);
    const uint32_t skip_both_size = ORVEX_SEND_OPTION_SIZE; // its flags lie on the unreadable page
    std::memcpy(edge, &skip_both_size, sizeof skip_both_size);
    const auto* half_record = reinterpret_cast<const SendOption_T*>(edge);
    // Starts on the unreadable page itself, so not even the size can be read.
    const auto* no_record = reinterpret_cast<const SendOption_T*>(edge + kTail);
    const uint8_t* short_address = edge + 1; // three of six bytes readable

    struct Case {
        unsigned id;
        const uint8_t* local;
        const uint8_t* dest;
        const SendOption_T* options;
    };
    const Case cases[] = {{0x21, kLocal, kDest, half_record},
                          {0x22, kLocal, kDest, no_record},
                          {0x23, short_address, short_address, nullptr}};
    const std::vector<uint8_t> message = test_message(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(api.SendData(0, c.id, message.data(), static_cast<unsigned>(message.size()), c.local, c.dest,
                               c.options),
                  1);
        // The recorded blocks pile up over the three sends, so each case looks for a frame with
        // its own number.
        bool framed = false;
        for (const auto& f : session_data_frames(physical_data_frames(wire::blocks())))
            framed = framed || f.task_id == c.id;
        EXPECT_TRUE(framed) << "sent in session frames, as without options";
    }
    os_test_block_release(edge, kTail);
}

// ---- Send tag and addresses ---------------------------------------------

struct TagCase {
    unsigned id;
    // The low 13 bits of id, which are what the frame's task field must show.
    unsigned expected_task;
    bool with_dest;
};
void PrintTo(const TagCase& c, std::ostream* os) { *os << "id " << c.id; }

class SendTag : public HostApiTest, public ::testing::WithParamInterface<TagCase> {};

TEST_P(SendTag, KeepsTheLow13BitsOfTheMessageNumberAndTheDestination)
{
    const TagCase& c = GetParam();
    open_stack();
    // No peer is connected, so a waiting send would get no answer here.
    const SendOption_T no_wait{16, 0, 0, 0, 0};
    const auto message = test_message(10);
    ASSERT_EQ(api.SendData(0, c.id, message.data(), 10, kLocal, c.with_dest ? kDest : nullptr, &no_wait), 1);
    ASSERT_TRUE(wire::wait_until(
        [](const std::vector<WireBlock>& b) { return !session_data_frames(physical_data_frames(b)).empty(); }, 5s));
    const auto frames = physical_data_frames(wire::blocks());
    const auto session = session_data_frames(frames);
    EXPECT_EQ(session.front().task_id, c.expected_task);
    EXPECT_EQ(session.front().payload, message);
    // A null destination must show up in the physical frame as six zero bytes.
    const std::vector<uint8_t> zero(6, 0);
    EXPECT_EQ(frames.front().address, c.with_dest ? std::vector<uint8_t>(kDest, kDest + 6) : zero);
}

// The mask is 0x1FFF: 8192 (0x2000) becomes 0, 8193 becomes 1, 0x1FFF stays as it is, and
// 0xFFFFFFFF becomes 0x1FFF.
INSTANTIATE_TEST_SUITE_P(HostApi, SendTag,
                         ::testing::Values(TagCase{8192, 0, true}, TagCase{8193, 1, false}, TagCase{0x1FFF, 0x1FFF, true},
                                           TagCase{0xFFFFFFFF, 0x1FFF, false}));

// ---- Order of use ---------------------------------------------------------

TEST_F(HostApiTest, CallsBeforeRegistrationReturnZero)
{
    EXPECT_EQ(api.LibStartup(0), 1);
    const auto message = test_message(4);
    EXPECT_EQ(api.SendData(0, 1, message.data(), 4, kLocal, kDest, nullptr), 0);
    // On an open stack, setting the transmit time-out also returns 0, so for SetParam this value
    // alone does not tell a refusal from success. GetParam below does differ: it gives 1 for the
    // channel count once the stack is open.
    EXPECT_EQ(api.SetParam(0, CMD_SESSION_SET_PACKETSIZE, 0, 512), 0);
    EXPECT_EQ(api.GetParam(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 0);
    EXPECT_EQ(api.NotifyReceivedData(nullptr, const_cast<uint8_t*>(message.data()), 4, nullptr), 0);
    EXPECT_TRUE(wire::blocks().empty());
}

TEST_F(HostApiTest, WriteHookGivesAReadHookOnlyAfterRegistration)
{
    EXPECT_EQ(api.SetHookDeviceWrite(wire::write_hook), 0); // not started: no libportal
    ASSERT_EQ(api.LibStartup(0), 1);
    EXPECT_EQ(api.SetHookDeviceWrite(wire::write_hook), 0); // not registered: no read hook yet
    uint8_t bytes[3] = {1, 2, 3};
    // The refused hook calls must have left no read hook behind, so received bytes find no way in.
    EXPECT_EQ(api.NotifyReceivedData(nullptr, bytes, 3, nullptr), 0);
    ASSERT_EQ(api.RegisterCallback(ignore_data, ignore_event), E_OK);
    EXPECT_EQ(api.SetHookDeviceWrite(wire::write_hook), 1);
    EXPECT_EQ(api.NotifyReceivedData(nullptr, bytes, 3, nullptr), 1);
}

TEST_F(HostApiTest, GetParamAnswersWhatTheLayersBelowAnswer)
{
    open_stack();
    EXPECT_EQ(api.GetParam(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1);
    EXPECT_EQ(api.GetParam(0, CMD_CHANNEL_GET_PROTOCOL_ATTR, 0, 0), 0x3F);
}

TEST_F(HostApiTest, ShutdownWithoutStartupOrTwiceDoesNothing)
{
    // This pair comes before any start-up and must leave open_stack able to start and register as
    // usual.
    api.LibShutdown();
    api.LibShutdown();
    open_stack();
    api.LibShutdown();
    api.LibShutdown();
    // The stack stays registered and open, and the read hook stays held.
    EXPECT_EQ(api.GetParam(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1);
    uint8_t bytes[2] = {0xAB, 0xFE};
    EXPECT_EQ(api.NotifyReceivedData(nullptr, bytes, 2, nullptr), 1);
    // A start-up after the shut-down makes the injector reachable again.
    EXPECT_EQ(api.LibStartup(0), 1);
    EXPECT_EQ(api.SetHookDeviceWrite(wire::write_hook), 1);
}

TEST_F(HostApiTest, SecondRegistrationIsRefusedAndTheStackKeepsRunning)
{
    open_stack();
    // The send at the end has no options and so waits; without a peer it could not report 1.
    ASSERT_TRUE(peer::connect());
    EXPECT_EQ(api.RegisterCallback(ignore_data, ignore_event), E_ERROR);
    EXPECT_EQ(api.GetParam(0, CMD_CHANNEL_GET_CHANCNT, 0, 0), 1); // still one channel, not two
    const auto message = test_message(3000);
    EXPECT_EQ(api.SendData(0, 7, message.data(), 3000, kLocal, kDest, nullptr), 1); // waits for the peer
}

// ---- What a waiting send reports -------------------------------------------

TEST_F(HostApiTest, WaitingSendThatTheDeviceNeverAcknowledgesReportsNoDelivery)
{
    // Frozen before the stack opens, so that its time-outs run on the clock this test moves
    // forward.
    os_test_clock_freeze();
    open_stack(); // no peer: nothing answers
    ASSERT_EQ(api.SetParam(0, CMD_SESSION_SET_TXTIMEOUTSEC, 0, 1), 0);
    const auto message = test_message(3000);
    std::atomic<bool> returned{false};
    std::atomic<int> result{-7};
    // The send blocks until the stack gives the message up, which happens while this thread
    // advances the clock.
    std::thread sender([&] {
        result = api.SendData(0, 5, message.data(), 3000, kLocal, kDest, nullptr);
        returned = true;
    });
    // The window is resent at each time-out; 30 s after the message was
    // queued, with no response, the stack drops it.
    const auto resent = [] { return session_data_frames(physical_data_frames(wire::blocks())).size() >= 6; };
    EXPECT_TRUE(os_test_clock_advance_until(resent, 1000, 10000));
    EXPECT_TRUE(os_test_clock_advance_until([&] { return returned.load(); }, 1000, 40000));
    sender.join();
    // The start value was -7, so this 0 was stored by the send itself.
    EXPECT_EQ(result, 0);
}

// ---- Refusals and the write hook's result ---------------------------------

TEST_F(HostApiTest, MessageTheSessionLayerRefusesIsReportedNotSent)
{
    open_stack();
    const SendOption_T no_wait{16, 0, 0, 0, 0};
    const std::vector<uint8_t> too_big(1048576 + 1, 0x5A); // more than the transmit cache holds
    EXPECT_EQ(api.SendData(0, 1, too_big.data(), static_cast<unsigned>(too_big.size()), kLocal, kDest, &no_wait), 0);
    // A null buffer with a size other than 0 is refused in the same way.
    EXPECT_EQ(api.SendData(0, 2, nullptr, 100, kLocal, kDest, &no_wait), 0);
    EXPECT_TRUE(wire::blocks().empty());
    // The same stack must still take an ordinary message, so a refusal may not leave it stuck.
    const auto message = test_message(5);
    EXPECT_EQ(api.SendData(0, 3, message.data(), 5, kLocal, kDest, &no_wait), 1);
    EXPECT_TRUE(wire::wait_until(any_block, 5s));
}

TEST_F(HostApiTest, FailingWriteHookFailsAControlFrameButNotASend)
{
    open_stack();
    // Takes effect because no peer is connected; with one, the hook returns the link's result
    // instead.
    wire::set_result_without_peer(-1);
    EXPECT_EQ(api.SetParam(0, CMD_P1_SET_BTSENDCTRL, 1, 0), -1);
    ASSERT_EQ(wire::blocks().size(), 1u); // the control frame was offered all the same
    const SendOption_T no_wait{16, 0, 0, 0, 0};
    const auto message = test_message(5);
    // The hook still fails here, yet the send reports 1: without waiting, the result says that the
    // message was accepted, not that it was written.
    EXPECT_EQ(api.SendData(0, 3, message.data(), 5, kLocal, kDest, &no_wait), 1);
    // A second value shows that SetParam passes on whatever the hook returned, not just a failure
    // code.
    wire::set_result_without_peer(16);
    EXPECT_EQ(api.SetParam(0, CMD_P1_SET_BTSENDCTRL, 1, 0), 16);
}

TEST_F(HostApiTest, WithoutAWriteHookSendsStillSucceedAndNothingGoesOut)
{
    // Spelled out instead of calling open_stack, which would install the write hook.
    ASSERT_EQ(api.LibStartup(0), 1);
    ASSERT_EQ(api.RegisterCallback(ignore_data, ignore_event), E_OK);
    const SendOption_T no_wait{16, 0, 0, 0, 0};
    // Covers the path without framing as well, where the message would go straight to the missing
    // hook.
    const SendOption_T skip_both{16, 1, 1, 0, 0};
    const auto message = test_message(5);
    EXPECT_EQ(api.SendData(0, 3, message.data(), 5, kLocal, kDest, &no_wait), 1);
    EXPECT_EQ(api.SendData(0, 4, message.data(), 5, kLocal, kDest, &skip_both), 1);
}

}  // namespace
