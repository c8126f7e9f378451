// The transmit engine against the scripted device: segmentation, the window
// and its notice, acknowledgements, resending, the waiting write, the
// connection state and the skip paths.
#include <atomic>
#include <thread>

#include "debug_capture.h"
#include "dll_cache.h"
#include "os.h"
#include "os_test_clock.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using remote::Frame;
using remote::RemoteDevice;

std::vector<Frame> data_frames(const std::vector<Frame>& frames)
{
    std::vector<Frame> out;
    for (const auto& f : frames)
        if (f.data)
            out.push_back(f);
    return out;
}

using TransmitEngine = SessionLayer;

TEST_F(TransmitEngine, CutsAMessageIntoNumberedPacketsThatArriveWhole)
{
    struct Case {
        size_t size;
        std::vector<unsigned> lengths;
    };
    const Case cases[] = {{1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {3000, {1024, 1024, 952}}};
    unsigned id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes message = pattern(c.size, id);
        const size_t before = device.frames().size();
        EXPECT_EQ(send(id, message), 0);
        const auto all = device.frames();
        const auto sent = data_frames(std::vector<Frame>(all.begin() + before, all.end()));
        ASSERT_EQ(sent.size(), c.lengths.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].desc.u16PacketID, i);
            EXPECT_EQ(sent[i].desc.u16PacketCnt, c.lengths.size());
            EXPECT_EQ(sent[i].desc.u16TaskID, id);
            EXPECT_EQ(sent[i].total, c.size);
            EXPECT_EQ(sent[i].payload.size(), c.lengths[i]);
            EXPECT_EQ(sent[i].address, utag_make(remote::kDeviceAddress, 0, 0));
        }
        ASSERT_TRUE(device.wait_until([&] { return device.messages().size() == id; }));
        EXPECT_EQ(device.messages().back().bytes, message);
        ++id;
    }
}

TEST_F(TransmitEngine, AMessageOfOneMebibyteGoesThroughByteForByte)
{
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR); // no trace work for 1024 packets
    device.keep_frames(false);
    const Bytes message = pattern(1048576, 7);
    EXPECT_EQ(send(9, message), 0);
    ASSERT_TRUE(device.wait_until([&] { return device.messages().size() == 1; }));
    EXPECT_EQ(device.messages()[0].bytes, message);
    EXPECT_EQ(device.data_frames_received(), 1024u);
}

TEST_F(TransmitEngine, SendsFourPacketsAWindowAndTheNextOnlyAfterReady)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30); // nothing but "ready" may move the window
    DebugCapture capture;

    // 4096 bytes fit one window: no notice.
    EXPECT_EQ(send(1, pattern(4096)), 0);
    EXPECT_EQ(data_frames(device.frames()).size(), 4u);
    for (const auto& f : device.frames())
        EXPECT_TRUE(f.data) << "no control frame for a message within one window";

    // 4097 bytes: four packets, then a notice; the fifth waits for "ready".
    device.set_behaviour({.answer_notices = false});
    capture.clear();
    AsyncSend writer([&] { return send(2, pattern(4097)); });
    ASSERT_TRUE(device.wait_until([&] {
        for (const auto& f : device.frames())
            if (!f.data && f.response.u8Status == E_REMOTE_SEND_COMPLETE)
                return true;
        return false;
    }));
    // The acknowledgements of the first window have been handled (in order).
    ASSERT_TRUE(capture.wait_for("<E_DATA_RESPONE>[a1:a2:a3:a4:a5:a6]id:2-channel=0, packID:3,packCNT:5"));
    const auto frames = device.frames();
    const Frame& notice = frames.back();
    EXPECT_FALSE(notice.data);
    EXPECT_EQ(notice.number, E_RESPONE);
    EXPECT_EQ(notice.frame_type, eFrameType_Ctrl);
    EXPECT_EQ(notice.address, utag_make(remote::kDeviceAddress, 0, 0));
    EXPECT_EQ(copies_of(2, 4), 0u) << "the fifth packet waits for the peer";

    const PACKET_RESPONE_T ready = {E_REMOTE_RECV_READY, 0, 0, 0};
    device.deliver(remote::RemoteDevice::physical_frames(
        remote::RemoteDevice::session_ctrl_frame(eFrameType_Respone, ready, PACKET_DESC{0, 0, 0}), remote::kDeviceAddress));
    EXPECT_EQ(writer.result(), 0);
    EXPECT_EQ(copies_of(2, 4), 1u);
    ASSERT_TRUE(device.wait_until([&] { return device.messages().size() == 2; }));
    EXPECT_EQ(device.messages()[1].bytes, pattern(4097));
}

TEST_F(TransmitEngine, AnswersEachWindowNoticeOfThePeerWithOneReady)
{
    // 10 packets in windows of four: two notices from the device.
    ASSERT_TRUE(device.send_message(remote::kDeviceAddress, 5, pattern(10 * 1024), 1024));
    EXPECT_EQ(device.ready_received(), 2u);
    size_t readies = 0;
    for (const auto& f : device.frames())
        if (!f.data && f.response.u8Status == E_REMOTE_RECV_READY) {
            ++readies;
            EXPECT_EQ(f.frame_type, eFrameType_Respone);
        }
    EXPECT_EQ(readies, 2u);
}

TEST_F(TransmitEngine, AWaitingWriteReturnsOnlyAfterTheLastAcknowledgement)
{
    os_test_clock_freeze();
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    // The first copy of the last packet goes unanswered; its resend is
    // answered after a delay.
    std::mutex m;
    int last_seen = 0;
    Clock::time_point answered;
    device.set_behaviour({.acks = [&](const PACKET_DESC& d) {
        if (d.u16PacketID != 2)
            return 1;
        std::lock_guard<std::mutex> lock(m);
        if (++last_seen == 1)
            return 0;
        answered = Clock::now();
        return 1;
    }});
    std::atomic<bool> done{false};
    Clock::time_point returned;
    int was_delivered = 0;
    AsyncSend writer([&] {
        const int result = send(3, pattern(2100));
        returned = Clock::now();
        was_delivered = delivered(); // kept for the writer's own thread
        done = true;
        return result;
    });
    // The resend comes with the next time-out pass.
    ASSERT_TRUE(os_test_clock_advance_until([&] { return done.load(); }, 250, 5000));
    EXPECT_EQ(writer.result(), 0);
    EXPECT_EQ(was_delivered, 1);
    EXPECT_EQ(device.messages().size(), 1u);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_GE(last_seen, 2);
    EXPECT_GT(returned, answered);
}

TEST_F(TransmitEngine, AnEmptyMessageCompletesWithoutAFrame)
{
    const auto start = Clock::now();
    EXPECT_EQ(send(4, Bytes{}), 0);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(delivered(), 1) << "nothing left undelivered";
    EXPECT_TRUE(device.frames().empty());
}

TEST_F(TransmitEngine, OnlyAWaitingWriteLearnsThatItsMessageWasDelivered)
{
    EXPECT_EQ(send(1, pattern(3000)), 0);
    EXPECT_EQ(delivered(), 1);
    send(2, pattern(3000), {.wait = false});
    EXPECT_EQ(delivered(), 0) << "not known when the write returns";
    EXPECT_EQ(send(3, pattern(10)), 0);
    EXPECT_EQ(delivered(), 1);
    int other_thread = -1;
    std::thread([&] { other_thread = delivered(); }).join();
    EXPECT_EQ(other_thread, 0) << "kept for the writing thread only";
}

TEST_F(TransmitEngine, APacketSizeInTheOptionsStaysForLaterMessages)
{
    EXPECT_EQ(send(1, pattern(1024), {.packet_size = 512}), 0);
    EXPECT_EQ(send(2, pattern(1024)), 0);
    const auto sent = data_frames(device.frames());
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& f : sent) {
        EXPECT_EQ(f.payload.size(), 512u);
        EXPECT_EQ(f.desc.u16PacketCnt, 2);
    }
}

TEST_F(TransmitEngine, TheSameTagWrittenTwiceWhileQueuedKeepsTheFirstMessage)
{
    device.set_behaviour({.acks = [](const PACKET_DESC&) { return 0; }});
    const Bytes first = pattern(2048, 1), second = pattern(2048, 2);
    DebugCapture capture;
    send(6, first, {.wait = false});
    int second_delivered = -1;
    AsyncSend joined([&] {
        const int state = send(6, second);
        second_delivered = delivered();
        return state;
    });
    // The second write has joined the first message's task once it has
    // queued (or tried to) its last packet. The pattern leaves out the
    // write's own listing of the queue ("queue taskid<6>..."), which the
    // first write alone also prints.
    const auto both_queued = [&] { return capture.matching(">taskid<6>,packid<1>,size").size() >= 2; };
    for (auto deadline = Clock::now() + 5s; !both_queued() && Clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(both_queued());
    // Each write wakes the engine, which sends the unacknowledged window again.
    ASSERT_TRUE(device.wait_until([&] { return !device.messages().empty(); }));
    device.set_behaviour({});
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1); // the next time-out pass resends, now answered
    EXPECT_EQ(send(7, pattern(10)), 0);    // queued behind task 6: returns once both are done
    EXPECT_EQ(delivered(), 1);
    EXPECT_EQ(joined.result(), 0);
    EXPECT_EQ(second_delivered, 0) << "its bytes joined the first message's task and were never sent";
    for (const auto& m : device.messages()) {
        if (m.task == 6) {
            EXPECT_EQ(m.bytes, first);
        }
    }
    for (const auto& f : data_frames(device.frames())) {
        if (f.desc.u16TaskID == 6) {
            EXPECT_EQ(f.desc.u16PacketCnt, 2) << "no second task for the same tag";
        }
    }
}

TEST_F(TransmitEngine, ATagZeroMessageBehindAnotherIsRefusedNotTakenAndLost)
{
    // Unanswered, the first message stays queued.
    device.set_behaviour({.acks = [](const PACKET_DESC&) { return 0; }});
    send(6, pattern(2048, 1), {.wait = false});
    const Bytes zero = pattern(10, 2);
    WriteParam_T p = write_param({.wait = false});
    EXPECT_EQ(table->write(0, zero.data(), static_cast<unsigned>(zero.size()), reinterpret_cast<unsigned int*>(&p), 0),
              E_ERROR);
    device.set_behaviour({});
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    EXPECT_EQ(send(7, pattern(10)), 0); // behind task 6: returns once both are done
    EXPECT_EQ(delivered(), 1);
    // Alone in the queue, tag 0 is sent as any other.
    p = write_param({});
    EXPECT_EQ(table->write(0, zero.data(), static_cast<unsigned>(zero.size()), reinterpret_cast<unsigned int*>(&p), 0),
              0);
    EXPECT_EQ(delivered(), 1);
    ASSERT_TRUE(device.wait_until([&] { return !device.messages().empty() && device.messages().back().bytes == zero; }));
}

TEST_F(TransmitEngine, DuplicateAcknowledgementsChangeNothing)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30);
    // Every response twice: delivered once, nothing resent.
    device.set_behaviour({.acks = [](const PACKET_DESC&) { return 2; }});
    EXPECT_EQ(send(1, pattern(3000)), 0);
    EXPECT_EQ(data_frames(device.frames()).size(), 3u);
}

// Packet 0 unanswered at first, the last index answered twice: the first
// answer of the last index resends what is unacknowledged, at once; the
// repeat acknowledges nothing new and starts nothing.
TEST_F(TransmitEngine, TheFirstAnswerOfTheLastIndexResendsTheUnacknowledgedAtOnce)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30);
    std::mutex m;
    int zero_seen = 0;
    device.set_behaviour({.acks = [&](const PACKET_DESC& d) {
        std::lock_guard<std::mutex> lock(m);
        if (d.u16PacketID == 0)
            return ++zero_seen == 1 ? 0 : 1;
        return d.u16PacketID == 2 ? 2 : 1;
    }});
    const auto start = Clock::now();
    EXPECT_EQ(send(2, pattern(3000)), 0);
    EXPECT_LT(Clock::now() - start, 5s) << "resent without waiting for the time-out";
    EXPECT_GE(copies_of(2, 0), 2u);
    EXPECT_EQ(copies_of(2, 1), 1u);
}

TEST_F(TransmitEngine, APeerThatNeverAnswersGetsTheWindowEachTimeOutUntilTheTaskTimesOut)
{
    os_test_clock_freeze();
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    device.set_behaviour({.acks = [](const PACKET_DESC&) { return 0; }, .answer_notices = false});
    const uint64_t start = os_monotonic_ms();
    int writer_delivered = -1;
    AsyncSend writer([&] {
        const int state = send(1, pattern(6000));
        writer_delivered = delivered();
        return state;
    });

    ASSERT_TRUE(os_test_clock_advance_until([&] { return copies_of(1, 0) >= 3; }, 1000, 10000));
    for (unsigned id = 0; id < 4; ++id)
        EXPECT_GE(copies_of(1, id), 2u);
    EXPECT_EQ(copies_of(1, 4), 0u) << "never beyond the first window";

    // Thirty seconds without a response: a time-out pass drops the task and
    // releases the writer with state 0.
    T_QUEUE* tx = Cache_Open("cache[p2->p1]", T_QUEUEPARAM{0, 0});
    ASSERT_NE(tx, nullptr);
    ASSERT_TRUE(os_test_clock_advance_until([&] { return cache_task_count(tx) == 0; }, 1000, 40000));
    EXPECT_GE(os_monotonic_ms() - start, 30000u);
    EXPECT_EQ(writer.result(), 0);
    EXPECT_EQ(writer_delivered, 0) << "dropped, not delivered";
}

TEST_F(TransmitEngine, ADisconnectedDeviceGetsNothingUntilReconnectedWhichSendsAtOnce)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30);
    DebugCapture capture;
    EXPECT_EQ(set(CMD_SESSION_SET_DEVICE_CONNECT, 256), 0); // low 8 bits: 0
    EXPECT_EQ(capture.matching("u8DevicconnectState=0").size(), 1u);
    EXPECT_FALSE(capture.matching("cmd=0x0068, wParam=0x0, lParam=0x0.").empty()) << "104 with the stored state";

    AsyncSend writer([&] { return send(1, pattern(2000)); });
    // Once the writer's task holds both its packets, a repeated write of the
    // same tag adds nothing and reports the state the transmit thread has seen.
    T_QUEUE* tx = Cache_Open("cache[p2->p1]", T_QUEUEPARAM{0, 0});
    T_TASKDATA_OUT last{};
    for (int i = 0; i < 500 && tx->peek(tx, 0, 1, &last) != e_OK; ++i)
        os_sleep_ms(10);
    ASSERT_EQ(cache_task_count(tx), 1);
    bool disconnected = false;
    for (int i = 0; i < 200 && !disconnected; ++i) {
        disconnected = send(1, Bytes{}, {.wait = false}) == 2;
        if (!disconnected)
            os_sleep_ms(10);
    }
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(device.frames().empty());

    const auto start = Clock::now();
    EXPECT_EQ(set(CMD_SESSION_SET_DEVICE_CONNECT, 1), 0);
    EXPECT_EQ(writer.result(), 0);
    EXPECT_LT(Clock::now() - start, 5s) << "woken by the command, not the 30 s time-out";
    // Each wake-up (the reconnection, a probe above) may send the window
    // again before its acknowledgements arrive; every copy is the message.
    ASSERT_GE(device.messages().size(), 1u);
    for (const auto& message : device.messages())
        EXPECT_EQ(message.bytes, pattern(2000));
}

TEST_F(TransmitEngine, ResponsesWithABrokenChecksumAreIgnoredAndThePacketResent)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    device.set_behaviour({.corrupt_responses = 1});
    EXPECT_EQ(send(1, pattern(1500)), 0);
    EXPECT_EQ(copies_of(1, 0) + copies_of(1, 1), 3u);
    EXPECT_EQ(device.messages().size(), 1u);
}

// ---- The skip paths.

Bytes joined_payloads(const std::vector<remote::Write>& writes, bool unframed)
{
    Bytes out;
    for (const auto& w : writes)
        if (w.unframed == unframed)
            out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    return out;
}

TEST_F(TransmitEngine, TheSessionSkipPathSendsPhysicalFramesOnTheCallersThread)
{
    const Bytes message = text(2500);
    const auto start = Clock::now();
    EXPECT_EQ(send(1, message, {.wait = true, .skip_p2 = true}), E_OK);
    EXPECT_LT(Clock::now() - start, 2s) << "the skip path does not wait";
    // Every physical frame has been written when write returns.
    EXPECT_EQ(device.session_stray(), message);
    EXPECT_TRUE(data_frames(device.frames()).empty());
    for (const auto& w : device.writes())
        EXPECT_FALSE(w.unframed);
}

TEST_F(TransmitEngine, SkippingBothProtocolsHandsTheBytesAndTheDestinationToTheHook)
{
    struct Case {
        size_t size;
        u_int16_t packet_size;
        size_t writes;
    };
    // Packet sizes and packet counts beyond 16-bit signed counters.
    const Case cases[] = {{2500, 0, 3}, {100000, 40000, 3}, {33000, 1, 33000}};
    const u_int8_t dest[6] = {9, 8, 7, 6, 5, 4};
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR); // 33 000 writes, each traced
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes message = pattern(c.size, static_cast<unsigned>(c.packet_size));
        EXPECT_EQ(send(1, message, {.packet_size = c.packet_size, .skip_p2 = true, .skip_p1 = true, .dest = dest}),
                  E_OK);
        const auto writes = device.writes();
        ASSERT_EQ(writes.size(), seen + c.writes);
        const std::vector<remote::Write> mine(writes.begin() + seen, writes.end());
        EXPECT_EQ(joined_payloads(mine, true), message);
        for (const auto& w : mine) {
            EXPECT_TRUE(w.unframed);
            EXPECT_EQ(Bytes(w.desc.u8DestMac, w.desc.u8DestMac + 6), Bytes(dest, dest + 6));
            EXPECT_EQ(w.desc.tPktDesc.u16PacketCnt, 0);
        }
        seen = writes.size();
    }
}

// ---- Refusals.

TEST_F(TransmitEngine, RefusesWritesItCannotCarryBeforeQueuingAnything)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    EXPECT_EQ(table->write(host_tag(1), "x", 1, nullptr, 0), E_ERROR) << "no options";

    WriteParam_T p = write_param({});
    EXPECT_EQ(table->write(host_tag(2), nullptr, 10, reinterpret_cast<unsigned int*>(&p), 0), E_ERROR);
    WriteParam_T skip = write_param({.skip_p2 = true, .skip_p1 = true});
    EXPECT_EQ(table->write(host_tag(2), nullptr, 10, reinterpret_cast<unsigned int*>(&skip), 0), E_ERROR);

    // 65 537 packets of 8 bytes: more than a frame can number.
    EXPECT_EQ(send(3, pattern(65536 * 8 + 1), {.packet_size = 8}), E_ERROR);
    // More than the transmit cache holds.
    EXPECT_EQ(send(4, pattern(1048577)), E_ERROR);

    // Nothing was queued or sent, and the packet size stayed.
    EXPECT_TRUE(device.writes().empty());
    EXPECT_EQ(send(5, pattern(1500)), 0);
    const auto sent = data_frames(device.frames());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].desc.u16TaskID, 5);
    EXPECT_EQ(sent[0].payload.size(), 1024u);
}

// ---- what responses may and may not make the engine do ---------------------

// A message queued behind a transfer that takes longer than the drop time
// is not dropped unsent: its drop time runs from when it is first served.
TEST_F(TransmitEngine, AMessageQueuedBehindALongTransferIsSentAndDelivered)
{
    os_test_clock_freeze();
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR);
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    // Without "ready", each window waits for a time-out pass: 40 windows.
    device.set_behaviour({.answer_notices = false});
    std::atomic<int> done{0};
    int long_delivered = -1, short_delivered = -1;
    AsyncSend first([&] {
        const int state = send(1, pattern(160 * 1024, 1));
        long_delivered = delivered();
        ++done;
        return state;
    });
    T_QUEUE* tx = Cache_Open("cache[p2->p1]", T_QUEUEPARAM{0, 0});
    ASSERT_TRUE(device.wait_until([&] { return copies_of(1, 3) == 1; }));
    AsyncSend second([&] {
        const int state = send(2, pattern(100, 2));
        short_delivered = delivered();
        ++done;
        return state;
    });
    ASSERT_TRUE(device.wait_until([&] { return cache_task_count(tx) == 2; }));
    ASSERT_TRUE(os_test_clock_advance_until([&] { return done.load() == 2; }, 1000, 60000));
    EXPECT_EQ(first.result(), 0);
    EXPECT_EQ(second.result(), 0);
    EXPECT_EQ(long_delivered, 1);
    EXPECT_EQ(short_delivered, 1);
    ASSERT_TRUE(device.wait_until([&] { return device.messages().size() == 2; }));
    EXPECT_EQ(device.messages()[1].bytes, pattern(100, 2));
}

// Messages written from two local addresses: each one's acknowledgements
// complete it, so both writers learn of delivery well before any time-out
// and nothing is resent more than once (a write wakes the transmit thread,
// which sends the unacknowledged packets of the first message again).
TEST_F(TransmitEngine, AcknowledgementsMatchTheTaskWhateverLocalAddressItWasWrittenFrom)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30);
    const u_int8_t other[6] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
    int first_delivered = -1, second_delivered = -1;
    AsyncSend first([&] {
        WriteParam_T p = write_param({});
        const Bytes bytes = pattern(3000, 1);
        const int state = table->write(utag_make(other, 1, 0), bytes.data(), 3000, reinterpret_cast<unsigned int*>(&p), 0);
        first_delivered = delivered();
        return state;
    });
    AsyncSend second([&] {
        const int state = send(2, pattern(3000, 2));
        second_delivered = delivered();
        return state;
    });
    const auto start = Clock::now();
    EXPECT_EQ(first.result(), 0);
    EXPECT_EQ(second.result(), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(first_delivered, 1);
    EXPECT_EQ(second_delivered, 1);
    for (unsigned task : {1u, 2u})
        for (unsigned id = 0; id < 3; ++id)
            EXPECT_LE(copies_of(task, id), 2u) << "task " << task << " packet " << id;
}

// Responses the peer repeats, or sends for packets already acknowledged,
// acknowledge nothing new: they resend nothing.
TEST_F(TransmitEngine, RepeatedAcknowledgementsOfTheLastPacketResendNothing)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30);
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR);
    ASSERT_EQ(set(CMD_SESSION_SET_TXWINDOW, 64), 0);
    // Only the last packet is answered: its first answer resends the other
    // 63 once.
    device.set_behaviour({.acks = [](const PACKET_DESC& d) { return d.u16PacketID == 63 ? 1 : 0; }});
    AsyncSend writer([&] { return send(7, pattern(64 * 1024)); });
    ASSERT_TRUE(device.wait_until([&] { return data_frames(device.frames()).size() == 127; }));
    const PACKET_RESPONE_T ack = {E_REMOTE_RECV_SUCCESS, 0, 0, 0};
    const Bytes one = RemoteDevice::physical_frames(
        RemoteDevice::session_ctrl_frame(eFrameType_Respone, ack, PACKET_DESC{63, 64, 7}), remote::kDeviceAddress);
    Bytes hundred;
    for (int i = 0; i < 100; ++i)
        hundred.insert(hundred.end(), one.begin(), one.end());
    device.deliver(hundred);
    // A one-packet message from the device behind them shows they were read.
    device.send_packet(remote::kDeviceAddress, 30, 0, 1, 1, Bytes{0x55});
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 1; }));
    EXPECT_FALSE(device.wait_until([&] { return data_frames(device.frames()).size() > 127; }, 300ms));
    device.set_behaviour({});
    hal_p2_close(); // releases the writer
}

// A peer that answers every window notice with "ready" but acknowledges
// nothing (it cannot take the packets) gets one window per time-out, and
// the message is dropped 30 s after it was first served.
TEST_F(TransmitEngine, AReadyWithoutProgressNeitherStartsACycleNorKeepsTheMessageAlive)
{
    os_test_clock_freeze();
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 1);
    device.set_behaviour({.lose = [](const PACKET_DESC&) { return true; }});
    std::atomic<size_t> written{0};
    device.set_wire_tap([&](bool inbound, const u_int8_t*, size_t n) {
        if (!inbound)
            written += n;
    });
    std::atomic<bool> done{false};
    int was_delivered = -1;
    const uint64_t start = os_monotonic_ms();
    AsyncSend writer([&] {
        const int state = send(4, pattern(5000));
        was_delivered = delivered();
        done = true;
        return state;
    });
    ASSERT_TRUE(os_test_clock_advance_until([&] { return done.load(); }, 1000, 40000));
    const uint64_t took = os_monotonic_ms() - start;
    EXPECT_EQ(writer.result(), 0);
    EXPECT_EQ(was_delivered, 0);
    EXPECT_GE(took, 30000u);
    EXPECT_LE(took, 35000u);
    // One window of four packets and its notice per second of test time at
    // most: about 4.5 KB each, in physical frames.
    EXPECT_LE(written.load(), 6000u * (took / 1000 + 1));
}

// The host's link was reset: waiting writers learn at once that their
// messages were not delivered, what the old link left half received is
// dropped, and the next message goes through at once.
TEST_F(TransmitEngine, AResetOfTheLinkFailsQueuedMessagesAndDropsWhatTheOldLinkLeft)
{
    set(CMD_SESSION_SET_TXTIMEOUTSEC, 30);
    device.set_behaviour({.acks = [](const PACKET_DESC&) { return 0; }});
    int first_delivered = -1;
    AsyncSend first([&] {
        const int state = send(1, pattern(3000, 1));
        first_delivered = delivered();
        return state;
    });
    Options no_wait;
    no_wait.wait = false;
    T_QUEUE* tx = Cache_Open("cache[p2->p1]", T_QUEUEPARAM{0, 0});
    ASSERT_TRUE(device.wait_until([&] { return copies_of(1, 2) == 1; }));
    EXPECT_EQ(send(2, pattern(100, 2), no_wait), 255);
    // Half a message from the device.
    device.send_packet(remote::kDeviceAddress, 5, 0, 2, 2048, pattern(1024, 5));
    T_QUEUE* reassembly = Cache_Open("cache[p2]", T_QUEUEPARAM{0, 0});
    ASSERT_TRUE(device.wait_until([&] { return cache_task_count(reassembly) == 1; }));

    const auto reset_at = Clock::now();
    EXPECT_EQ(set(CMD_SESSION_RESET_LINK, 0), E_OK);
    EXPECT_EQ(first.result(), 0);
    EXPECT_LT(Clock::now() - reset_at, 1s);
    EXPECT_EQ(first_delivered, 0);
    EXPECT_EQ(cache_task_count(tx), 0);
    EXPECT_EQ(cache_task_count(reassembly), 0);

    // The new device's half of a message under the same tag is not joined
    // to the old one's; the next message of the host goes out at once.
    device.set_behaviour({});
    device.send_packet(remote::kDeviceAddress, 5, 1, 2, 2048, pattern(1024, 6));
    EXPECT_EQ(send(3, pattern(3000, 3)), 0);
    EXPECT_EQ(delivered(), 1);
    EXPECT_EQ(host().bytes_of(peer_tag(remote::kDeviceAddress, 5)), 0u);
    EXPECT_EQ(copies_of(2, 0), 0u) << "the message queued for the old link is not sent";
}

} // namespace
} // namespace session_test
