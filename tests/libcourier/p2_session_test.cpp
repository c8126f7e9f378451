// Session frames: the builders' bytes on the wire, what the receive process
// hands up for each kind of input and what it leaves in the swap, and the
// configuration the codec reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "crc16.h"
#include "debug_capture.h"
#include "hal_p2.h"
#include "p1_physical.h"  // both protocols' records in one unit
#include "p2_session.h"

namespace {

using test_bytes::Bytes;
using test_bytes::cat;

// ---- One journal for the recording physical layer below and the recording
// handler pair above, so a test sees the order of writes and upcalls.
struct Entry {
    std::string kind;  // "event", "data" or "write"
    // Stray bytes are expected with tag 0. Payloads carry the session tag with the task's id put
    // in.
    u_int64_t tag;
    unsigned number;   // event number, data length, written length
    Bytes bytes;       // event: the response record; data: the bytes; write: the frame
    std::vector<unsigned> desc;  // event: packet descriptor; data: task descriptor (none for stray bytes)
    // Compares every member, so an EXPECT_EQ on a whole journal also checks tags, lengths and
    // descriptors, not just the bytes.
    bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by its name and argument type when a comparison fails. The casts to int
// print bytes as numbers rather than characters, and the dump stops after 24 bytes to keep
// failures on large payloads readable.
void PrintTo(const Entry& e, std::ostream* os)
{
    *os << e.kind << " tag=0x" << std::hex << e.tag << std::dec << " n=" << e.number << " bytes=[";
    for (size_t i = 0; i < e.bytes.size() && i < 24; ++i)
        *os << (i ? " " : "") << std::hex << int(e.bytes[i]) << std::dec;
    *os << (e.bytes.size() > 24 ? " ..." : "") << "] desc=[";
    for (size_t i = 0; i < e.desc.size(); ++i)
        *os << (i ? "," : "") << e.desc[i];
    *os << "]";
}

std::vector<Entry> g_journal;
std::vector<uintptr_t> g_write_extra;  // the extra word of every write
int g_write_result = 0;
std::function<void(u_int64_t, const PACKET_RESPONE_T*, const PACKET_DESC*)> g_on_event;
int g_data_result = 0; // what the data handler answers: 0 took the payload

int record_write(const u_int64_t tag, const void* buf, unsigned int n, unsigned int* dwData, int skip)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    // The skip argument is stored in desc, so comparing a write entry also checks that the
    // builders pass 0 for it.
    g_journal.push_back({"write", tag, n, Bytes(p, p + n), {static_cast<unsigned>(skip)}});
    g_write_extra.push_back(reinterpret_cast<uintptr_t>(dwData));
    return g_write_result;
}

// Both pointers arrive as integers: lparam is the response record and dwData the packet
// descriptor. Their fields are copied into the entry, so the journal does not depend on how long
// the originals live.
int record_event(const u_int64_t tag, const unsigned int number, const uintptr_t lparam, uintptr_t dwData)
{
    const auto* response = reinterpret_cast<const PACKET_RESPONE_T*>(lparam);
    const auto* desc = reinterpret_cast<const PACKET_DESC*>(dwData);
    g_journal.push_back({"event", tag, number,
                         {response->u8Status, response->u8Reason, response->u8Param0, response->u8Param1},
                         {desc->u16PacketID, desc->u16PacketCnt, desc->u16TaskID}});
    if (g_on_event)
        g_on_event(tag, response, desc);
    return 0;
}

int record_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t dwData)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    Entry e{"data", tag, n, Bytes(p, p + n), {}};
    if (dwData != 0) {
        const auto* d = reinterpret_cast<const TASK_DESC_T*>(dwData);
        e.desc = {d->tPktDesc.u16PacketID, d->tPktDesc.u16PacketCnt, d->tPktDesc.u16TaskID, d->u32TaskDataSize};
        for (u_int8_t b : d->u8DestMac)
            e.desc.push_back(b);
    }
    g_journal.push_back(e);
    return g_data_result;
}

// Only the write slot is filled. The initialisers are positional, so a change to the order of the
// table's members must be followed here, and a call through another slot would go through a null
// pointer.
IO_HANDLE_T g_physical = {nullptr, nullptr, record_write, nullptr, nullptr, nullptr, nullptr, nullptr};
O_HANDLE_T g_handlers = {record_data, record_event};

const u_int8_t kMac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Id 5 differs from the task ids used below, so a tag that kept the session's id is told apart
// from one that took over the task's.
const u_int64_t kSession = utag_make(kMac, 5, 2);



// Recomputes the checksum of a hand-edited frame, so an edit reaches the
// checks behind the checksum.
Bytes reseal(Bytes frame)
{
    // The last four bytes are the checksum, low byte first, and the end magic. The sum starts
    // behind the two start bytes: in a 20-byte control frame crc_at is 16 and 14 bytes are
    // covered. A frame whose checksum is already right comes back unchanged.
    const size_t crc_at = frame.size() - 4;
    const u_int16_t crc = calc_crc16_ccitt(frame.data() + 2, crc_at - 2);
    frame[crc_at] = static_cast<u_int8_t>(crc);
    frame[crc_at + 1] = static_cast<u_int8_t>(crc >> 8);
    return frame;
}

Entry stray(const Bytes& b) { return {"data", 0, static_cast<unsigned>(b.size()), b, {}}; }

Entry event(u_int64_t tag, unsigned number, Bytes response, PACKET_DESC d)
{
    return {"event", tag, number, response, {d.u16PacketID, d.u16PacketCnt, d.u16TaskID}};
}

// What a good data frame produces: the payload, then the receipt for it.
std::vector<Entry> delivered(const Bytes& payload, PACKET_DESC d, u_int32_t size, u_int64_t session = kSession)
{
    const u_int64_t tag = utag_with_id(session, d.u16TaskID);
    return {{"data", tag, static_cast<unsigned>(payload.size()), payload,
             {d.u16PacketID, d.u16PacketCnt, d.u16TaskID, size, 0, 0, 0, 0, 0, 0}},
            event(tag, E_RX_RECV_SUCCESS, {0, 0, 0, 0}, d)};
}

std::vector<Entry> join(std::initializer_list<std::vector<Entry>> parts)
{
    std::vector<Entry> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class SessionCodec : public ::testing::Test {
protected:
    // Every test starts with an empty journal, no hook and a write result of 0. The interface only
    // borrows the swap and the configuration, which the fixture owns, so a test can change config
    // between or during calls.
    void SetUp() override
    {
        g_journal.clear();
        g_write_extra.clear();
        g_write_result = 0;
        g_on_event = nullptr;
        itf.io_handler = &g_physical;
        itf.cb_handler = &g_handlers;
        itf.p2_Swap = swap.get();
        itf.cache = nullptr;
        itf.pconfig = &config;
    }

    // Puts `input` in the swap and runs the receive process over it.
    void receive(const Bytes& input)
    {
        // Stops before the copy if the input would overrun the buffer. The input replaces whatever
        // an earlier call left, so to continue from kept bytes a test must write behind them
        // itself.
        ASSERT_LE(input.size(), sizeof swap->rx_buf);
        std::memcpy(swap->rx_buf, input.data(), input.size());
        swap->rx_size = static_cast<u_int16_t>(input.size());
        p2_packet_recv_process(&itf, kSession, swap->rx_buf, swap->rx_size);
    }

    Bytes left() const { return Bytes(swap->rx_buf, swap->rx_buf + swap->rx_size); }

    Bytes ctrl_frame(u_int8_t type, u_int8_t tid, PACKET_RESPONE_T response, PACKET_DESC d)
    {
        // The frame is built with tag 0, which is enough here because the tag goes to the write
        // call and is not part of the bytes.
        UFrame_DD dd;
        dd.PacketRespone = response;
        TASK_DESC_T pack{};
        pack.tPktDesc = d;
        return written([&] { p2_packet_send_ctrlframe(&itf, 0, type, tid, &dd, &pack); });
    }

    Bytes data_frame(const Bytes& payload, PACKET_DESC d, u_int32_t size)
    {
        TASK_DESC_T pack{};
        pack.tPktDesc = d;
        pack.u32TaskDataSize = size;
        // The data builder takes its task descriptor through an unsigned int pointer, hence the
        // cast. The payload length travels separately from u32TaskDataSize, so a 5-byte payload
        // can announce a task of 5000.
        return written([&] {
            p2_packet_send_dataframe(&itf, 0, payload.data(), static_cast<u_int16_t>(payload.size()),
                                     reinterpret_cast<unsigned int*>(&pack));
        });
    }

    // Runs one send and takes its entry back out of the journal, so frames built as input do not
    // show up among the results under test. The send must write exactly once, as the last entry is
    // taken for the frame.
    Bytes written(const std::function<void()>& send)
    {
        const size_t before = g_journal.size();
        send();
        EXPECT_EQ(g_journal.size(), before + 1);
        Bytes frame = g_journal.back().bytes;
        g_journal.resize(before);
        g_write_extra.resize(before);
        return frame;
    }

    std::unique_ptr<p2_swap_t> swap = std::make_unique<p2_swap_t>();
    hal_p2_config_t config = HAL_P2_CONFIG_DEFAULTS;
    P2_INTERFACE_T itf{};
};

TEST(SessionConfig, DefaultsInFieldOrder)
{
    // Each field is checked by name, which catches a default that slipped into its neighbour's
    // place. The check on s8TaskState holds only if its type can store 255, which a signed 8-bit
    // type cannot.
    const hal_p2_config_t c = HAL_P2_CONFIG_DEFAULTS;
    EXPECT_EQ(c.u16PacketSize, 1024);
    EXPECT_EQ(c.u8RetryTimes, 5);
    EXPECT_EQ(c.s8TaskState, 255);
    EXPECT_EQ(c.u16TxTimeOutIntervalSec, 5);
    EXPECT_EQ(c.u16RxTimeOutIntervalSec, 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(c.u8LocalMac[i], 0) << i;
    EXPECT_EQ(c.u16MaxCachePacketCntLimit, 1024);
    EXPECT_EQ(c.u16TxWindowSize, 4);
    EXPECT_EQ(c.u8LogOutputLevel, 0);
    EXPECT_EQ(c.u8DevicconnectState, 1);
}

// The control frame {magic, SD 0x09, offset 12, TID 16, descriptor 1/2/3,
// status 0}: its checksum covers exactly bytes 2-15, with initial value 0x1D0F.
TEST_F(SessionCodec, ControlFrameOfTheWorkedExample)
{
    // The third byte is the frame type shifted left by three plus protocol version 1: type 1 gives
    // 0x09. The destination address does not appear in the frame, it reaches the physical layer
    // only through the extra word.
    TASK_DESC_T pack{};
    pack.tPktDesc = {1, 2, 3};
    std::memcpy(pack.u8DestMac, kMac, 6);
    UFrame_DD dd{};
    g_write_result = 7;
    EXPECT_EQ(p2_packet_send_ctrlframe(&itf, kSession, eFrameType_Respone, E_RESPONE, &dd, &pack), 7);
    ASSERT_EQ(g_journal.size(), 1u);
    const Bytes expected = {0xCC, 0xAA, 0x09, 0x0C, 0x10, 0x00, 0x01, 0x00, 0x02, 0x00,
                            0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4, 0xED, 0xFF, 0xEE};
    EXPECT_EQ(g_journal[0], (Entry{"write", kSession, 20, expected, {0}}));
    EXPECT_EQ(g_write_extra[0], reinterpret_cast<uintptr_t>(&pack));  // names the destination
}

TEST_F(SessionCodec, ControlBuilderCarriesTheResponseOnlyForERespone)
{
    // All seven values differ, so two swapped fields would show. The expected third byte follows
    // from the type: 0 gives 0x01, 2 gives 0x11, and 0x21 is cut to its low five bits, 1, which
    // gives 0x09.
    const PACKET_RESPONE_T response = {2, 3, 4, 5};
    const PACKET_DESC d = {7, 8, 9};
    struct Case {
        u_int8_t type;
        u_int8_t tid;
        u_int8_t sd;
        Bytes record;
    } cases[] = {
        {eFrameType_Ctrl, E_RESPONE, 0x01, {2, 3, 4, 5}},
        {eFrameType_Event, E_TX_STANDBY, 0x11, {0, 0, 0, 0}},
        {0x21, E_RX_STANDBY, 0x09, {0, 0, 0, 0}},  // only the low five bits of the type travel
    };
    for (const auto& c : cases) {
        const Bytes frame = ctrl_frame(c.type, c.tid, response, d);
        ASSERT_EQ(frame.size(), 20u);
        const Bytes head = {0xCC, 0xAA, c.sd, 12, c.tid, 0, 7, 0, 8, 0, 9, 0};
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 12), head) << int(c.tid);
        EXPECT_EQ(Bytes(frame.begin() + 12, frame.begin() + 16), c.record) << int(c.tid);
        // Resealing changes nothing only if the builder's checksum was already right, so this
        // checks it without fixed numbers.
        EXPECT_EQ(frame, reseal(frame)) << int(c.tid);
        EXPECT_EQ(Bytes(frame.end() - 2, frame.end()), (Bytes{0xFF, 0xEE}));
    }
    // Without E_RESPONE the record is not read at all.
    TASK_DESC_T pack{};
    EXPECT_EQ(p2_packet_send_ctrlframe(&itf, 0, 0, E_TX_STANDBY, nullptr, &pack), 0);
    // The frames built in the loop were taken back out by written(), so the one entry left is the
    // write made just above.
    EXPECT_EQ(g_journal.size(), 1u);
}

TEST_F(SessionCodec, BuildersRefuseWhatTheyCannotAddressOrFill)
{
    UFrame_DD dd{};
    TASK_DESC_T pack{};
    const Bytes payload(8, 1);
    // With 5 coming from the physical layer, a result of -1 can only be the builder's own refusal,
    // and the empty journal shows that nothing was sent.
    g_write_result = 5;
    EXPECT_EQ(p2_packet_send_ctrlframe(&itf, 0, 1, E_RESPONE, &dd, nullptr), -1);
    EXPECT_EQ(p2_packet_send_ctrlframe(&itf, 0, 1, E_RESPONE, nullptr, &pack), -1);
    EXPECT_EQ(p2_packet_send_dataframe(&itf, 0, payload.data(), 8, nullptr), -1);
    EXPECT_EQ(p2_packet_send_dataframe(&itf, 0, nullptr, 8, reinterpret_cast<unsigned int*>(&pack)), -1);
    EXPECT_TRUE(g_journal.empty());
    // An empty payload needs no buffer.
    EXPECT_EQ(p2_packet_send_dataframe(&itf, 0, nullptr, 0, reinterpret_cast<unsigned int*>(&pack)), 5);
    ASSERT_EQ(g_journal.size(), 1u);
    // Sixteen header bytes, no payload, two checksum bytes and two end bytes.
    EXPECT_EQ(g_journal[0].number, 20u);
}

TEST_F(SessionCodec, DataFrameBytesOnTheWire)
{
    // The multi-byte values have unequal bytes, so the byte order shows: 0x01020304 travels as 04
    // 03 02 01. The header gives 16 as the payload's offset and 3 as its length. The checksum
    // covers 14 header bytes and 3 payload bytes, and the frame is 16 + 3 + 4 = 23 bytes long.
    TASK_DESC_T pack{};
    pack.tPktDesc = {5, 7, 0x1234};
    pack.u32TaskDataSize = 0x01020304;
    std::memcpy(pack.u8DestMac, kMac, 6);
    const Bytes payload = {0xDE, 0xAD, 0xBE};
    g_write_result = 3;
    EXPECT_EQ(p2_packet_send_dataframe(&itf, kSession, payload.data(), 3, reinterpret_cast<unsigned int*>(&pack)), 3);
    ASSERT_EQ(g_journal.size(), 1u);
    Bytes expected = {0xCC, 0xAA, 0x19, 0x10, 0x03, 0x00, 0x05, 0x00, 0x07, 0x00, 0x34, 0x12,
                      0x04, 0x03, 0x02, 0x01, 0xDE, 0xAD, 0xBE};
    Bytes crc;
    test_bytes::put_le16(crc, calc_crc16_ccitt(expected.data() + 2, 17));  // header and payload
    expected = cat({expected, crc, {0xFF, 0xEE}});
    EXPECT_EQ(g_journal[0], (Entry{"write", kSession, 23, expected, {0}}));
    EXPECT_EQ(g_write_extra[0], reinterpret_cast<uintptr_t>(&pack));
}

// What the receive process hands up for each input, and what it leaves at
// the front of the swap.
TEST_F(SessionCodec, ReceiveTable)
{
    const PACKET_DESC d123 = {1, 2, 3};
    const PACKET_DESC d_task = {4, 9, 0xE001};  // the tag keeps the low 13 bits: id 1
    const Bytes ctrl = ctrl_frame(eFrameType_Respone, E_RESPONE, {0, 0, 0, 0}, d123);
    const Entry ctrl_event = event(kSession, E_RESPONE, {0, 0, 0, 0}, d123);
    const Bytes payload = {0x10, 0x20, 0x30, 0x40, 0x50};
    const Bytes data = data_frame(payload, d_task, 5000);
    const auto data_up = delivered(payload, d_task, 5000);
    const Bytes garbage = {0xAB, 0xCD};

    Bytes ctrl_bad_crc = ctrl;
    ctrl_bad_crc[16] ^= 0x01;
    Bytes ctrl_bad_end = ctrl;
    ctrl_bad_end[19] = 0x00;
    Bytes ctrl_type0 = ctrl;
    ctrl_type0[2] = 0x01;
    Bytes ctrl_type2_wide_tid = ctrl;
    ctrl_type2_wide_tid[2] = 0x11;
    ctrl_type2_wide_tid[5] = 0x01;  // u16CtrlFrameTID 0x0110: the event number is its low byte
    Bytes type4 = ctrl;
    type4[2] = 0x21;
    type4 = reseal(type4);
    Bytes version2 = ctrl;
    version2[2] = 0x0A;
    version2 = reseal(version2);
    Bytes payload_flipped = data;
    payload_flipped[18] ^= 0x04;
    Bytes data_bad_end = data;
    data_bad_end[data.size() - 1] = 0x00;
    Bytes offset_past_checksum = data;
    offset_past_checksum[3] = 17;
    Bytes offset_low = data;
    offset_low[3] = 12;  // handed up from where the sender said, inside the frame
    const Bytes at_limit_payload(1024, 0x5A);
    const Bytes at_limit = data_frame(at_limit_payload, d_task, 1024);
    const Bytes over_limit = data_frame(Bytes(1025, 0x5A), d_task, 1025);
    const Bytes empty = data_frame({}, d_task, 0);
    const Bytes no_cc(100, 0x42);
    const Bytes partial(ctrl.begin(), ctrl.begin() + 10);

    auto rest = [](const Bytes& b) { return Bytes(b.begin() + 1, b.end()); };
    for (const Bytes* b : std::initializer_list<const Bytes*>{&ctrl_bad_crc, &ctrl_bad_end, &type4, &version2,
                                                              &data_bad_end, &over_limit})
        ASSERT_EQ(std::count(b->begin() + 1, b->end(), 0xCC), 0) << "the cases below assume one candidate";

    struct Case {
        const char* name;
        Bytes input;
        std::vector<Entry> up;
        Bytes left;
    } cases[] = {
        {"control frame alone", ctrl, {ctrl_event}, {}},
        {"control frame of type 0", reseal(ctrl_type0), {ctrl_event}, {}},
        {"control frame of type 2, TID above 255", reseal(ctrl_type2_wide_tid),
         {event(kSession, 0x10, {0, 0, 0, 0}, d123)}, {}},
        {"data frame", data, data_up, {}},
        {"two frames back to back", cat({ctrl, data}), join({{ctrl_event}, data_up}), {}},
        {"garbage before a good control frame is dropped", cat({garbage, ctrl}), {ctrl_event}, {}},
        {"garbage before a broken control frame goes up", cat({garbage, ctrl_bad_crc}),
         {stray(garbage), stray({0xCC}), stray(rest(ctrl_bad_crc))}, {}},
        {"control frame with a bad end magic", ctrl_bad_end, {stray({0xCC}), stray(rest(ctrl_bad_end))}, {}},
        {"frame type 4", type4, {stray({0xCC}), stray(rest(type4))}, {}},
        {"protocol version 2", version2, {stray({0xCC}), stray(rest(version2))}, {}},
        {"payload bit flipped, buffer ends", payload_flipped, {stray(payload_flipped)}, {}},
        {"payload bit flipped, then a frame", cat({payload_flipped, ctrl}), {ctrl_event}, {}},
        {"data frame with a good checksum and a bad end magic", data_bad_end,
         {stray({0xCC}), stray(rest(data_bad_end))}, {}},
        {"data frame whose offset points past the payload", reseal(offset_past_checksum),
         {stray(reseal(offset_past_checksum))}, {}},
        {"data frame with a low offset", reseal(offset_low),
         join({{{"data", data_up[0].tag, 5, Bytes(data.begin() + 12, data.begin() + 17), data_up[0].desc}},
               {data_up[1]}}),
         {}},
        {"payload of the packet size", at_limit, delivered(at_limit_payload, d_task, 1024), {}},
        {"payload of the packet size + 1", over_limit, {stray({0xCC}), stray(rest(over_limit))}, {}},
        {"empty data frame", empty, delivered({}, d_task, 0), {}},
        {"trailing 0xCC waits", cat({ctrl, {0xCC}}), {ctrl_event}, {0xCC}},
        {"trailing CC AA waits", {0x01, 0x02, 0xCC, 0xAA}, {}, {0x01, 0x02, 0xCC, 0xAA}},
        {"no 0xCC at all", no_cc, {stray(no_cc)}, {}},
        {"frame then the head of the next", cat({data, partial}), data_up, partial},
    };
    for (const auto& c : cases) {
        g_journal.clear();
        receive(c.input);
        EXPECT_EQ(g_journal, c.up) << c.name;
        EXPECT_EQ(left(), c.left) << c.name;
    }
}

TEST_F(SessionCodec, FrameIsRecognisedWhenItsLastByteArrives)
{
    const Bytes ctrl = ctrl_frame(eFrameType_Respone, E_RESPONE, {0, 0, 0, 0}, {1, 2, 3});
    const Bytes data = data_frame({1, 2, 3}, {0, 1, 6}, 3);
    const std::vector<Entry> expected[] = {{event(kSession, E_RESPONE, {0, 0, 0, 0}, {1, 2, 3})},
                                           delivered({1, 2, 3}, {0, 1, 6}, 3)};
    int i = 0;
    for (const Bytes* frame : std::initializer_list<const Bytes*>{&ctrl, &data}) {
        // Each prefix, from the lone 0xCC to all but the last byte, must stay in the swap
        // untouched and cause no upcall.
        for (size_t n = 1; n < frame->size(); ++n) {
            receive(Bytes(frame->begin(), frame->begin() + n));
            EXPECT_TRUE(g_journal.empty()) << n;
            EXPECT_EQ(left(), Bytes(frame->begin(), frame->begin() + n)) << n;
        }
        // The last byte arrives behind the ones kept.
        swap->rx_buf[frame->size() - 1] = frame->back();
        p2_packet_recv_process(&itf, kSession, swap->rx_buf, static_cast<u_int16_t>(frame->size()));
        EXPECT_EQ(g_journal, expected[i++]);
        EXPECT_EQ(swap->rx_size, 0u);
        g_journal.clear();
    }
}

// The data handler takes the payload first; only a payload it took earns a
// receipt, which the session event handler answers with a response frame
// during the call. A payload it refused gets none, so the peer sends it again.
TEST_F(SessionCodec, AReceiptFollowsOnlyAPayloadTheDataHandlerTook)
{
    g_on_event = [this](u_int64_t tag, const PACKET_RESPONE_T* response, const PACKET_DESC* d) {
        TASK_DESC_T pack{};
        pack.tPktDesc = *d;
        UFrame_DD dd;
        dd.PacketRespone = *response;
        p2_packet_send_ctrlframe(&itf, tag, eFrameType_Respone, E_RESPONE, &dd, &pack);
    };
    const PACKET_DESC d = {2, 3, 40};
    receive(data_frame({9, 9}, d, 2048));
    ASSERT_EQ(g_journal.size(), 3u);
    EXPECT_EQ(g_journal[0].kind, "data");
    EXPECT_EQ(g_journal[1].kind, "event");
    EXPECT_EQ(g_journal[2].kind, "write");
    EXPECT_EQ(g_journal[2].tag, utag_with_id(kSession, 40));
    EXPECT_EQ(g_journal[2].bytes, ctrl_frame(eFrameType_Respone, E_RESPONE, {0, 0, 0, 0}, d));

    g_journal.clear();
    g_data_result = -1;
    receive(data_frame({9, 9}, d, 2048));
    g_data_result = 0;
    g_on_event = nullptr;
    ASSERT_EQ(g_journal.size(), 1u) << "no receipt, no response";
    EXPECT_EQ(g_journal[0].kind, "data");
}

// The packet size is read at every classification: a change made while
// one frame is being handed up applies to the next frame of the same buffer.
TEST_F(SessionCodec, PacketSizeChangeAppliesAtTheNextClassification)
{
    config.u16PacketSize = 6;
    const Bytes first = data_frame({1, 2, 3, 4, 5, 6}, {0, 2, 1}, 12);
    const Bytes second = data_frame({7, 8, 9, 10, 11, 12}, {1, 2, 1}, 12);
    // The limit drops to 5 during the first frame's receipt. That frame is already classified and
    // still delivers its six bytes, but the second, also with six, is now too large.
    g_on_event = [this](u_int64_t, const PACKET_RESPONE_T*, const PACKET_DESC*) { config.u16PacketSize = 5; };
    receive(cat({first, second}));
    const auto events = std::count_if(g_journal.begin(), g_journal.end(), [](const Entry& e) { return e.kind == "event"; });
    EXPECT_EQ(events, 1);
    size_t stray_bytes = 0;
    // Entries 0 and 1 are the first frame's receipt and payload. The second frame's bytes are
    // summed because the number of pieces depends on whether another 0xCC occurs in it.
    for (size_t i = 2; i < g_journal.size(); ++i)
        if (g_journal[i].tag == 0)
            stray_bytes += g_journal[i].bytes.size();
    EXPECT_EQ(stray_bytes, second.size());

    g_on_event = nullptr;
    g_journal.clear();
    config.u16PacketSize = 6;
    // With the limit back at 6 the same bytes are accepted, so the refusal above came from the
    // packet size alone.
    receive(second);
    EXPECT_EQ(g_journal, delivered({7, 8, 9, 10, 11, 12}, {1, 2, 1}, 12));
}

// Every candidate's verdict is traced at INFO under "P2/SES"; so are a
// received control frame and every control frame sent.
TEST_F(SessionCodec, TraceLines)
{
    const Bytes ctrl = ctrl_frame(eFrameType_Respone, E_RESPONE, {0, 0, 0, 0}, {1, 2, 3});
    const Bytes data = data_frame({1}, {0, 1, 1}, 1);
    Bytes bad = data;
    // With a one-byte payload, byte 16 is that payload, so the frame keeps its shape and fails on
    // the checksum.
    bad[16] ^= 0xFF;
    // Starts after the frames are built, so the trace of building ctrl is not captured and the
    // count of send lines at the end is exactly one.
    DebugCapture capture;
    // Each piece of the input draws one of the verdicts below, in the same order: 0xCC 0x00 cannot
    // begin a frame, and the final 0xCC could still become one. The two control frames, of type 1
    // and type 0, account for the two separator lines.
    receive(cat({ctrl, bad, {0xCC, 0x00}, data, reseal(Bytes{0xCC, 0xAA, 0x01, 0x0C, 0x10, 0x00, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0, 0xFF, 0xEE}),
                 {0xCC}}));
    const std::string prefix = " I P2/SES  : [p2_packet_search] p2_packet_search iframetype=";
    for (const char* verdict : {"1(FrameType_Respone)\n", "4(FrameType_DataFrameBad)\n", "6(FrameType_Undefined)\n",
                                "3(FrameType_Data)\n", "0(FrameType_Ctrl)\n", "7(FrameType_DataNotEnough)\n"})
        EXPECT_FALSE(capture.matching(prefix + verdict).empty()) << verdict;
    EXPECT_EQ(capture.matching(" I P2/SES  : [p2_packet_search] ========================================\n").size(),
              2u);

    ctrl_frame(eFrameType_Respone, E_RESPONE, {0, 0, 0, 0}, {1, 2, 3});
    EXPECT_EQ(capture.matching(" I P2/SES  : [p2_packet_send_ctrlframe] =================send "
                               "ctrl=======================\n")
                  .size(),
              1u);
}

}  // namespace
