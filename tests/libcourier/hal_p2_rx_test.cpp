// The receive engine: frames from the scripted device (or chunks handed
// straight to the intake where a test needs exact chunk boundaries),
// acknowledgement, reassembly, streaming, stray bytes and the swap rules.
#include <atomic>
#include <string>

#include "debug_capture.h"
#include "dll_cache.h"
#include "os.h"
#include "os_test_clock.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using remote::RemoteDevice;

const u_int8_t kPeerC[6] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};

// The tag the physical layer gives the payload of frames from `address`.
u_int64_t stream_of(const u_int8_t address[6]) { return utag_make(address, 0, 0); }

Bytes one_packet_frame(unsigned task, const Bytes& payload)
{
    TASK_DESC_T desc = {};
    desc.tPktDesc = {0, 1, static_cast<u_int16_t>(task)};
    desc.u32TaskDataSize = static_cast<u_int32_t>(payload.size());
    return RemoteDevice::session_data_frame(desc, payload);
}

int intake(u_int64_t tag, const Bytes& bytes)
{
    return input_data_callback(tag, bytes.data(), static_cast<unsigned>(bytes.size()), 0);
}

PACKET_DESC desc_of(const Delivery& d)
{
    PACKET_DESC desc;
    std::memcpy(&desc, d.word, sizeof desc);
    return desc;
}

u_int32_t total_of(const Delivery& d)
{
    u_int32_t total;
    std::memcpy(&total, d.word + 4, sizeof total);
    return total;
}

size_t count_for(const std::vector<Delivery>& all, u_int64_t tag)
{
    size_t n = 0;
    for (const auto& d : all)
        n += d.tag == tag;
    return n;
}

using ReceiveEngine = SessionLayer;

TEST_F(ReceiveEngine, DeliversAOnePacketTaskAfterAcknowledgingItAndAgainWhenRepeated)
{
    std::vector<size_t> acks_at_delivery;
    host().set_on_delivery([&](const Delivery&) { acks_at_delivery.push_back(device.acks_received().size()); });
    const Bytes payload = pattern(300);
    for (size_t n = 1; n <= 2; ++n) {
        device.send_packet(remote::kDeviceAddress, 9, 0, 1, 300, payload);
        ASSERT_TRUE(host().wait([&](const auto& all) { return all.size() == n; }));
        ASSERT_TRUE(device.wait_until([&] { return device.acks_received().size() == n; }));
    }
    const auto all = host().all();
    for (const auto& d : all) {
        EXPECT_EQ(d.tag, peer_tag(remote::kDeviceAddress, 9));
        EXPECT_EQ(d.bytes, payload);
        const PACKET_DESC desc = desc_of(d); // the packet's TASK_DESC_T
        EXPECT_EQ(desc.u16PacketID, 0);
        EXPECT_EQ(desc.u16PacketCnt, 1);
        EXPECT_EQ(desc.u16TaskID, 9);
    }
    EXPECT_EQ(acks_at_delivery, (std::vector<size_t>{1, 2})) << "each acknowledgement goes out first";
    for (const auto& ack : device.acks_received()) {
        EXPECT_EQ(ack.u16TaskID, 9);
        EXPECT_EQ(ack.u16PacketCnt, 1);
    }
}

TEST_F(ReceiveEngine, ReassemblesPacketsArrivingOutOfOrderIntoOneDelivery)
{
    DebugCapture capture;
    const Bytes message = pattern(250);
    const Bytes parts[3] = {Bytes(message.begin(), message.begin() + 100),
                            Bytes(message.begin() + 100, message.begin() + 200),
                            Bytes(message.begin() + 200, message.end())};
    for (unsigned id : {2u, 0u}) {
        device.send_packet(remote::kDeviceAddress, 4, id, 3, 250, parts[id]);
    }
    ASSERT_TRUE(device.wait_until([&] { return device.acks_received().size() == 2; }));
    EXPECT_TRUE(host().all().empty());

    device.send_packet(remote::kDeviceAddress, 4, 1, 3, 250, parts[1]);
    ASSERT_TRUE(host().wait([](const auto& all) { return !all.empty(); }));
    ASSERT_TRUE(capture.wait_for("recevice  data complete"));
    const auto all = host().all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].tag, peer_tag(remote::kDeviceAddress, 4));
    EXPECT_EQ(all[0].bytes, message);
    EXPECT_EQ(all[0].word[0], 0x07) << "CRC, P1 and P2 supported, no more data";
    EXPECT_EQ(total_of(all[0]), 250u);
    EXPECT_EQ(cache_task_count(Cache_Open("cache[p2]", T_QUEUEPARAM{0, 0})), 0) << "the task is gone";
}

// Packets of one tag as the peer's resends and new messages put them on the
// link: late copies of a delivered message, whole resends after lost
// acknowledgements, abandoned messages and new ones reusing the tag. Every
// message arrives intact and at most once; every copy is acknowledged.
TEST_F(ReceiveEngine, LateCopiesAndNewMessagesOfOneTagEachArriveIntactOnce)
{
    os_test_clock_freeze();
    // Messages of two packets of 1024 bytes; C has three packets. The link
    // keeps order: a copy of a message never follows the next message.
    const Bytes A = pattern(2048, 1), B = pattern(2048, 2), C = pattern(3072, 3);
    struct Arrival {
        char message; // 'A', 'B' or 'C'
        unsigned id;
        u_int32_t after_ms = 0; // test time that passes before it
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<char> delivered;
    };
    const Case cases[] = {
        {"a late copy of A, then B", {{'A', 0}, {'A', 1}, {'A', 1}, {'B', 0}, {'B', 1}}, {'A', 'B'}},
        {"A resent whole", {{'A', 0}, {'A', 1}, {'A', 0}, {'A', 1}}, {'A'}},
        {"A resent whole 41 s later is a new message", {{'A', 0}, {'A', 1}, {'A', 0, 41000}, {'A', 1}}, {'A', 'A'}},
        {"A abandoned half way, then B, its first packet lost once", {{'A', 0}, {'B', 1, 36000}, {'B', 0}}, {'B'}},
        {"A abandoned half way, then C", {{'A', 1}, {'C', 0}, {'C', 1}, {'C', 2}}, {'C'}},
        {"B's first packet repeated, A after it", {{'B', 0}, {'B', 0}, {'B', 1}, {'A', 0}, {'A', 1}}, {'B', 'A'}},
    };
    auto frames_of = [&](char message, unsigned task, unsigned id) {
        const Bytes& bytes = message == 'A' ? A : message == 'B' ? B : C;
        TASK_DESC_T desc = {};
        desc.tPktDesc = {static_cast<u_int16_t>(id), static_cast<u_int16_t>(bytes.size() / 1024),
                         static_cast<u_int16_t>(task)};
        desc.u32TaskDataSize = static_cast<u_int32_t>(bytes.size());
        const Bytes part(bytes.begin() + id * 1024, bytes.begin() + (id + 1) * 1024);
        return RemoteDevice::physical_frames(RemoteDevice::session_data_frame(desc, part), remote::kDeviceAddress);
    };
    // A one-packet message behind each arrival shows that it has been handled.
    size_t markers = 0;
    auto settle = [&] {
        ++markers;
        device.send_packet(remote::kDeviceAddress, 30, 0, 1, 1, Bytes{0x55});
        return host().wait([&](const auto& all) { return count_for(all, peer_tag(remote::kDeviceAddress, 30)) == markers; });
    };
    unsigned task = 1;
    size_t arrivals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Arrival& a : c.arrivals) {
            os_test_clock_advance(a.after_ms);
            device.deliver(frames_of(a.message, task, a.id));
            ASSERT_TRUE(settle());
            ++arrivals;
        }
        const u_int64_t tag = peer_tag(remote::kDeviceAddress, task);
        Bytes expected;
        for (char m : c.delivered) {
            const Bytes& bytes = m == 'A' ? A : m == 'B' ? B : C;
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(count_for(host().all(), tag), c.delivered.size());
        EXPECT_TRUE(host().joined(tag) == expected);
        ++task;
    }
    EXPECT_TRUE(device.wait_until([&] { return device.acks_received().size() == arrivals + markers; }))
        << "every packet and copy is acknowledged";
}

TEST_F(ReceiveEngine, DeliversATaskOfTwoHundredPacketsInChunksOfWholePacketsAfterTheLast)
{
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR);
    std::vector<size_t> acks_at_delivery;
    host().set_on_delivery([&](const Delivery&) { acks_at_delivery.push_back(device.acks_received().size()); });
    const Bytes message = pattern(200 * 1024, 3);
    ASSERT_TRUE(device.send_message(remote::kDeviceAddress, 3, message, 1024));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 5; }));
    const auto all = host().all();
    std::vector<size_t> sizes;
    for (const auto& d : all) {
        sizes.push_back(d.bytes.size());
        EXPECT_EQ(total_of(d), message.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{50176, 50176, 50176, 50176, 4096}));
    EXPECT_EQ(host().joined(peer_tag(remote::kDeviceAddress, 3)), message);
    EXPECT_EQ(acks_at_delivery, std::vector<size_t>(5, 200)) << "the last packet is acknowledged before delivery";
}

TEST_F(ReceiveEngine, AMessageOfOneMebibyteFromThePeerArrivesByteForByte)
{
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR);
    const Bytes message = pattern(1048576, 11);
    ASSERT_TRUE(device.send_message(remote::kDeviceAddress, 12, message, 1024, 4, 20s));
    const u_int64_t tag = peer_tag(remote::kDeviceAddress, 12);
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, tag) == message.size(); }));
    EXPECT_EQ(host().joined(tag), message);
}

TEST_F(ReceiveEngine, StreamsATaskAboveThePacketLimitUpToTheFirstGap)
{
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR);
    const unsigned count = 2000, size = 256;
    const Bytes message = pattern(count * size, 5);
    const u_int64_t tag = peer_tag(remote::kDeviceAddress, 8);
    auto send = [&](unsigned id) {
        device.send_packet(remote::kDeviceAddress, 8, id, count, count * size,
                           Bytes(message.begin() + id * size, message.begin() + (id + 1) * size));
    };
    for (unsigned id = 0; id < count; ++id)
        if (id != 1000)
            send(id);
    ASSERT_TRUE(device.wait_until([&] { return device.acks_received().size() == count - 1; }, 20s));
    EXPECT_EQ(host().joined(tag), Bytes(message.begin(), message.begin() + 1000 * size)) << "up to the gap";

    send(1000);
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, tag) == message.size(); }));
    EXPECT_EQ(host().joined(tag), message);
    for (const auto& d : host().all()) {
        EXPECT_LE(d.bytes.size(), 51199u);
        EXPECT_EQ(d.bytes.size() % size, 0u) << "whole packets";
        EXPECT_EQ(total_of(d), message.size());
    }
}

// Only what is stored is acknowledged: a task larger than the cache is
// refused packet by packet, and its sender learns it from the silence.
TEST_F(ReceiveEngine, RefusesATaskLargerThanItsCacheWithoutAcknowledgingIt)
{
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR);
    DebugCapture capture;
    const unsigned count = 1100;
    const Bytes packet = pattern(1024);
    for (unsigned id = 0; id < 8; ++id)
        device.send_packet(remote::kDeviceAddress, 2, id, count, count * 1024, packet);
    device.send_packet(remote::kDeviceAddress, 30, 0, 1, 1, Bytes{0x55});
    ASSERT_TRUE(host().wait([&](const auto& all) { return all.size() == 1; }));
    // The marker's acknowledgement follows its delivery, behind any other.
    ASSERT_TRUE(device.wait_until([&] { return device.acks_received().size() >= 1; }));
    EXPECT_EQ(device.acks_received().size(), 1u) << "only the one-packet message behind them";
    EXPECT_EQ(host().bytes_of(peer_tag(remote::kDeviceAddress, 2)), 0u);
    EXPECT_FALSE(capture.matching("e_FAIL == _cache_queue->create").empty());
}

// A message of the largest size the transmit side takes finds room beside
// tasks that never complete; small messages find room beside a large one
// that never completes; a message refused for want of room is not
// acknowledged, and goes through once the stalled tasks have expired.
TEST_F(ReceiveEngine, TheReassemblyCacheAlwaysHasRoomForOneLargestMessageAndRefusesWithoutAcknowledging)
{
    os_test_clock_freeze();
    set(CMD_SESSION_SET_LOG_OUTPUT_LEVEL, CXX_LOG_ERROR);
    auto stall = [&](const u_int8_t* peer, unsigned task, unsigned count, unsigned sent) {
        const size_t before = device.acks_received().size();
        for (unsigned id = 0; id < sent; ++id)
            device.send_packet(peer, task, id, count, count * 1024, pattern(1024, id));
        return device.wait_until([&] { return device.acks_received().size() == before + sent; }, 20s);
    };
    // Small tasks that never complete, then a mebibyte.
    for (unsigned task = 1; task <= 20; ++task)
        ASSERT_TRUE(stall(kPeerC, task, 2, 1));
    const Bytes mebibyte = pattern(1048576, 9);
    ASSERT_TRUE(device.send_message(remote::kDeviceAddress, 9, mebibyte, 1024, 4, 20s));
    ASSERT_TRUE(host().wait(
        [&](const auto& all) { return Host::bytes_in(all, peer_tag(remote::kDeviceAddress, 9)) == mebibyte.size(); }));
    EXPECT_TRUE(host().joined(peer_tag(remote::kDeviceAddress, 9)) == mebibyte);

    // A large task that never completes, and small messages beside it.
    ASSERT_TRUE(stall(kPeerB, 1, 1024, 1000));
    const Bytes small = pattern(30000, 7);
    ASSERT_TRUE(device.send_message(kPeerB, 2, small, 1024));
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, peer_tag(kPeerB, 2)) == small.size(); }));

    // A second large stalled task fills the first cache: a small message is
    // refused, packet by packet, without acknowledgement.
    ASSERT_TRUE(stall(kPeerB, 3, 1000, 990));
    const size_t acks = device.acks_received().size();
    EXPECT_FALSE(device.send_message(kPeerB, 4, small, 1024, 4, 500ms));
    EXPECT_EQ(device.acks_received().size(), acks);
    EXPECT_EQ(host().bytes_of(peer_tag(kPeerB, 4)), 0u);

    // Once the stalled tasks' 60 s have passed, the message finds room; its
    // sender resends what goes unacknowledged, as a peer does.
    os_test_clock_advance_until([] { return false; }, 1000, 61000);
    const auto nothing_lost = [](unsigned, unsigned) { return false; };
    ASSERT_TRUE(device.send_message_lossy(kPeerB, 5, small, 1024, 4, nothing_lost, 200ms));
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, peer_tag(kPeerB, 5)) == small.size(); }));
    EXPECT_EQ(host().joined(peer_tag(kPeerB, 5)), small);
    EXPECT_EQ(host().bytes_of(peer_tag(kPeerB, 1)), 0u);
}

TEST_F(ReceiveEngine, ASecondTaskCompletingFirstLeavesTheFirstTaskWhole)
{
    const Bytes first = pattern(300, 1), second = pattern(200, 2);
    device.send_packet(remote::kDeviceAddress, 1, 0, 3, 300, Bytes(first.begin(), first.begin() + 100));
    device.send_packet(remote::kDeviceAddress, 1, 1, 3, 300, Bytes(first.begin() + 100, first.begin() + 200));
    device.send_packet(remote::kDeviceAddress, 2, 0, 2, 200, Bytes(second.begin(), second.begin() + 100));
    device.send_packet(remote::kDeviceAddress, 2, 1, 2, 200, Bytes(second.begin() + 100, second.end()));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 1; }));
    EXPECT_EQ(host().all()[0].bytes, second);

    device.send_packet(remote::kDeviceAddress, 1, 2, 3, 300, Bytes(first.begin() + 200, first.end()));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 2; }));
    EXPECT_EQ(host().joined(peer_tag(remote::kDeviceAddress, 1)), first);
}

TEST_F(ReceiveEngine, HandsStrayBytesToTheHostWithTheChannelsAttribute)
{
    const Bytes stray = text(100); // outside any frame of either protocol
    device.deliver(stray);
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, 0) == stray.size(); }));
    EXPECT_EQ(host().joined(0), stray);
    for (const auto& d : host().all()) {
        EXPECT_EQ(d.word[0], 0x07) << "{1, 1, 1, 0, 0}";
        EXPECT_EQ(total_of(d), 0u);
    }
}

TEST_F(ReceiveEngine, KeepsStrayBytesBetweenAPeersFramesOutOfThatPeersStream)
{
    // The peer's stream is the session receive cache's first task; the
    // stray bytes' tag is 0.
    device.send_packet(kPeerC, 1, 0, 1, 10, pattern(10));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 1; }));
    const Bytes frames = RemoteDevice::physical_frames(one_packet_frame(2, pattern(400, 2)), kPeerC);
    const Bytes stray = text(10);
    Bytes link(frames.begin(), frames.begin() + 244 + 16); // the first physical frame
    link.insert(link.end(), stray.begin(), stray.end());
    link.insert(link.end(), frames.begin() + 244 + 16, frames.end());
    device.deliver(link);
    const u_int64_t tag = peer_tag(kPeerC, 2);
    // The peer's task is drained first in the cycle, the stray bytes after it.
    ASSERT_TRUE(host().wait(
        [&](const auto& all) { return Host::bytes_in(all, tag) == 400 && Host::bytes_in(all, 0) >= stray.size(); }));
    EXPECT_EQ(host().joined(tag), pattern(400, 2));
    EXPECT_EQ(host().joined(0), stray);
}

TEST_F(ReceiveEngine, ReassemblesTaskZeroOfUnframedBytesApartFromAnotherPeersTask)
{
    // Peer C's task is the reassembly cache's first; task 0 of session
    // frames outside physical frames has the tag 0.
    const Bytes c = pattern(300, 1), z = pattern(300, 2);
    for (unsigned id = 0; id < 2; ++id)
        device.send_packet(kPeerC, 5, id, 3, 300, Bytes(c.begin() + id * 100, c.begin() + (id + 1) * 100));
    ASSERT_TRUE(device.wait_until([&] { return device.acks_received().size() == 2; }));
    for (unsigned id : {2u, 0u, 1u}) {
        TASK_DESC_T desc = {};
        desc.tPktDesc = {static_cast<u_int16_t>(id), 3, 0};
        desc.u32TaskDataSize = 300;
        device.deliver(RemoteDevice::session_data_frame(desc, Bytes(z.begin() + id * 100, z.begin() + (id + 1) * 100)));
    }
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, 0) == 300; }));
    EXPECT_EQ(host().joined(0), z);
    device.send_packet(kPeerC, 5, 2, 3, 300, Bytes(c.begin() + 200, c.end()));
    ASSERT_TRUE(host().wait([&](const auto& all) { return Host::bytes_in(all, peer_tag(kPeerC, 5)) == 300; }));
    EXPECT_EQ(host().joined(peer_tag(kPeerC, 5)), c);
}

TEST_F(ReceiveEngine, ParsesAFrameSplitOverThreeChunksThatArriveInSeparateCycles)
{
    DebugCapture capture;
    const Bytes payload = pattern(300);
    const Bytes frame = one_packet_frame(5, payload); // 320 bytes
    const Bytes slices = RemoteDevice::physical_frames(frame, remote::kDeviceAddress, 107);
    const size_t slice = 107 + 16;
    for (int i = 0; i < 2; ++i) {
        device.deliver(Bytes(slices.begin() + i * slice, slices.begin() + (i + 1) * slice));
        // The cycle puts the incomplete frame back into the receive task.
        ASSERT_TRUE(capture.wait_for("====2====u32OldSwapSize:" + std::to_string(107 * (i + 1)) + "="));
        EXPECT_TRUE(host().all().empty());
    }
    device.deliver(Bytes(slices.begin() + 2 * slice, slices.end()));
    ASSERT_TRUE(host().wait([](const auto& all) { return !all.empty(); }));
    const auto all = host().all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].bytes, payload);
    EXPECT_TRUE(device.wait_until([&] { return device.acks_received().size() == 1; }));
}

TEST_F(ReceiveEngine, KeepsThePeersStreamsApartWhenTheirSlicesInterleave)
{
    const Bytes a = pattern(600, 1), b = pattern(600, 2);
    const Bytes frames_a = RemoteDevice::physical_frames(one_packet_frame(1, a), remote::kDeviceAddress);
    const Bytes frames_b = RemoteDevice::physical_frames(one_packet_frame(2, b), kPeerB);
    // Three physical frames each (244, 244, 132 payload bytes), interleaved.
    Bytes link;
    size_t at_a = 0, at_b = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t n = (i < 2 ? 244 : 132) + 16;
        link.insert(link.end(), frames_a.begin() + at_a, frames_a.begin() + at_a + n);
        link.insert(link.end(), frames_b.begin() + at_b, frames_b.begin() + at_b + n);
        at_a += n;
        at_b += n;
    }
    ASSERT_EQ(at_a, frames_a.size());
    device.deliver(link);
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 2; }));
    EXPECT_EQ(host().joined(peer_tag(remote::kDeviceAddress, 1)), a);
    EXPECT_EQ(host().joined(peer_tag(kPeerB, 2)), b);
}

TEST_F(ReceiveEngine, DrainsEveryPeerHoldingBytesInOneCycle)
{
    // While a cycle delivers peer C's message, peer A's frame and then
    // peer B's arrive (B's later, so B's task is the newest). A's bytes must
    // not wait for another arrival of A's.
    const Bytes a = pattern(100, 1), b = pattern(100, 2);
    bool pushed = false;
    host().set_on_delivery([&](const Delivery& d) {
        if (pushed || d.tag != peer_tag(kPeerC, 3))
            return;
        pushed = true;
        intake(stream_of(remote::kDeviceAddress), one_packet_frame(1, a));
        os_sleep_ms(3); // a later time stamp for B's task
        intake(stream_of(kPeerB), one_packet_frame(2, b));
    });
    intake(stream_of(kPeerC), one_packet_frame(3, pattern(10)));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 3; }, 3s));
    EXPECT_EQ(host().joined(peer_tag(remote::kDeviceAddress, 1)), a);
    EXPECT_EQ(host().joined(peer_tag(kPeerB, 2)), b);
}

TEST_F(ReceiveEngine, ACycleDrainsOnlyThePeersWithBytesArrivedSinceTheirLastDrain)
{
    // Fifty peers each leave the start of a frame that never completes.
    const Bytes frame = one_packet_frame(9, pattern(100));
    const Bytes start(frame.begin(), frame.begin() + 12);
    DebugCapture capture;
    for (u_int8_t i = 0; i < 50; ++i) {
        const u_int8_t peer[6] = {0x30, 0x31, 0x32, 0x33, 0x34, i};
        intake(stream_of(peer), start);
    }
    intake(stream_of(kPeerC), one_packet_frame(3, pattern(10)));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 1; }));
    // The starts are parsed in the cycle that delivered it, after it.
    const auto parsed_all = [&] { return capture.matching("====2====").size() >= 51; };
    for (auto deadline = Clock::now() + 5s; !parsed_all() && Clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(parsed_all());

    // Two messages of one peer, the second after the first cycle has ended:
    // the held starts, unchanged, are not parsed again.
    capture.clear();
    intake(stream_of(kPeerB), one_packet_frame(4, pattern(10)));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 2; }));
    intake(stream_of(kPeerB), one_packet_frame(5, pattern(10)));
    ASSERT_TRUE(host().wait([](const auto& all) { return all.size() == 3; }));
    EXPECT_EQ(capture.matching("====1====").size(), 2u) << "one parse a message, none for the idle peers";
}

TEST_F(ReceiveEngine, DiscardsBytesThatMakeNoProgressAboveTwiceThePacketSize)
{
    struct Case {
        size_t garbage;
        bool delivered;
    };
    // 2 100 bytes without progress exceed 2 048 and go; 1 100 wait for more.
    const Case cases[] = {{1000, true}, {2000, false}};
    DebugCapture capture;
    unsigned task = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.garbage);
        const u_int64_t tag = stream_of(kPeerC);
        const Bytes payload = text(500);
        const Bytes frame = one_packet_frame(task, payload);
        Bytes first = text(c.garbage);
        first.insert(first.end(), frame.begin(), frame.begin() + 100);
        const size_t stray_before = host().bytes_of(0);
        intake(tag, first);
        ASSERT_TRUE(capture.wait_for("====2====u32OldSwapSize:" + std::to_string(first.size()) + "="));
        intake(tag, Bytes(frame.begin() + 100, frame.end()));
        ASSERT_TRUE(capture.wait_for("====2====u32OldSwapSize:0="));
        capture.clear();
        const auto all = host().all();
        EXPECT_EQ(count_for(all, peer_tag(kPeerC, task)), c.delivered ? 1u : 0u);
        // The garbage never reaches the host: dropped before the frame, or
        // discarded with its start.
        EXPECT_LE(host().bytes_of(0) - stray_before, c.delivered ? 0u : frame.size() - 100);
        ++task;
    }
}

TEST_F(ReceiveEngine, TakesAChunkLargerThanTheSwapInPieces)
{
    Bytes chunk = text(60000);
    const Bytes frame = one_packet_frame(4, pattern(200));
    chunk.insert(chunk.end(), frame.begin(), frame.end());
    intake(stream_of(kPeerC), chunk);
    ASSERT_TRUE(host().wait([](const auto& all) { return !all.empty() && all.back().tag != 0; }));
    // The first swap-full is stray bytes; the rest of the garbage precedes
    // the frame in the next pass and is dropped with it.
    EXPECT_EQ(host().joined(0), text(51199));
    EXPECT_EQ(host().joined(peer_tag(kPeerC, 4)), pattern(200));
}

TEST_F(ReceiveEngine, DiscardsAFrameStartThatCanNeverCompleteInTheSwap)
{
    // With 40 000-byte packets, a frame start behind 30 000 bytes cannot
    // complete within the swap; the swap must not go round in circles.
    ASSERT_EQ(set(CMD_SESSION_SET_PACKETSIZE, 40000), 0);
    DebugCapture capture;
    TASK_DESC_T desc = {};
    desc.tPktDesc = {0, 1, 6};
    const Bytes big = RemoteDevice::session_data_frame(desc, Bytes(40000, 0x55));
    Bytes first = text(30000);
    first.insert(first.end(), big.begin(), big.begin() + 6);
    const u_int64_t tag = stream_of(kPeerC);
    intake(tag, first);
    ASSERT_TRUE(capture.wait_for("====2====u32OldSwapSize:30006="));
    intake(tag, text(30000));
    intake(tag, one_packet_frame(7, pattern(50)));
    ASSERT_TRUE(host().wait([](const auto& all) { return !all.empty() && all.back().tag != 0; }));
    EXPECT_EQ(host().joined(peer_tag(kPeerC, 7)), pattern(50));
}

// The first 200 bytes of a data frame that declares 1024, then nothing more
// of it: the peer's acknowledgements that follow would be read as its rest
// for as long as they keep coming. Once the start is older than the receive
// time-out it is given up, and the acknowledgements behind it are read.
TEST_F(ReceiveEngine, AFrameStartThatNeverCompletesIsGivenUpOnceOlderThanTheReceiveTimeOut)
{
    os_test_clock_freeze();
    TASK_DESC_T desc = {};
    desc.tPktDesc = {0, 2, 9};
    desc.u32TaskDataSize = 2048;
    const Bytes frame = RemoteDevice::session_data_frame(desc, text(1024));
    device.deliver(RemoteDevice::physical_frames(Bytes(frame.begin(), frame.begin() + 200), remote::kDeviceAddress));
    std::atomic<bool> done{false};
    int was_delivered = -1;
    const uint64_t start = os_monotonic_ms();
    AsyncSend writer([&] {
        const int state = send(1, pattern(10));
        was_delivered = delivered();
        done = true;
        return state;
    });
    ASSERT_TRUE(os_test_clock_advance_until([&] { return done.load(); }, 500, 12000));
    EXPECT_EQ(writer.result(), 0);
    EXPECT_EQ(was_delivered, 1);
    EXPECT_LE(os_monotonic_ms() - start, 12000u);
    EXPECT_EQ(host().bytes_of(peer_tag(remote::kDeviceAddress, 9)), 0u);
}

} // namespace
} // namespace session_test
