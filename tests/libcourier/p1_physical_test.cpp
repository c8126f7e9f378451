// Physical frames: the builders' bytes on the wire, and what the receive
// process hands up for each kind of input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc16.h"
#include "p1_physical.h"

namespace {

using Bytes = std::vector<u_int8_t>;

// ---- A recording channel layer below and a recording handler pair above.
struct Written {
    u_int64_t tag;
    Bytes bytes;
    // The pointer as the channel received it, kept to check whether a builder passes its
    // descriptor on.
    unsigned int* dwData;
};
std::vector<Written> g_written;
// Returned by the recording write, so that a test can see a builder hand the channel's result back
// unchanged.
int g_write_result = 0;

int record_write(const u_int64_t tag, const void* buf, unsigned int n, unsigned int* dwData, int)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    // The bytes are copied, so the record stays valid after the builder's buffer is gone.
    g_written.push_back({tag, Bytes(p, p + n), dwData});
    return g_write_result;
}

// Equality covers all four fields, so comparing two vectors of these checks kind, tag, length or
// TID, content and order at once.
struct Upcall {
    std::string kind;  // "data" or "event"
    u_int64_t tag;
    unsigned number;   // length of data, TID of an event
    Bytes bytes;       // the data, or the 8 record bytes of an event
    bool operator==(const Upcall&) const = default;
};
std::vector<Upcall> g_upcalls;

int record_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    g_upcalls.push_back({"data", tag, n, Bytes(p, p + n)});
    return 0;
}

int record_event(const u_int64_t tag, const unsigned int tid, const uintptr_t record, uintptr_t)
{
    // The record arrives as an address in an integer and must point to at least 8 readable bytes.
    const auto* p = reinterpret_cast<const u_int8_t*>(record);
    g_upcalls.push_back({"event", tag, tid, Bytes(p, p + 8)});
    return 0;
}

// Only the write slot is filled; a call through any other slot would go through a null pointer.
IO_HANDLE_T g_channel = {nullptr, nullptr, record_write, nullptr, nullptr, nullptr, nullptr, nullptr};

class PhysicalCodec : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recordings are globals and outlive each fixture object, so they are emptied here or
        // one test would see another's calls.
        g_written.clear();
        g_upcalls.clear();
        g_write_result = 0;
        itf.io_handler = &g_channel;
        handlers = {record_data, record_event};
        swap_record = {swap, 0};
        itf.cb_handler = &handlers;
        itf.p_Swap = &swap_record;
    }

    // Puts `input` in the swap buffer and runs the receive process on it.
    void receive(const Bytes& input, int chan_id = 0)
    {
        // Input goes to the front of the buffer, over anything kept from an earlier call, and must
        // fit its 4096 bytes. After the process returns, rx_size no longer holds the input length
        // but the number of bytes left waiting.
        std::memcpy(swap, input.data(), input.size());
        itf.p_Swap->rx_size = static_cast<u_int16_t>(input.size());
        p1_packet_rx_process(&itf, chan_id, swap, static_cast<u_int16_t>(input.size()));
    }

    Bytes data_frame(const Bytes& payload, const u_int8_t mac[6])
    {
        TASK_DESC_T desc{};
        std::memcpy(desc.u8DestMac, mac, 6);
        // Clearing first makes entry 0 the frame built here. If the builder wrote nothing, at()
        // throws instead of reading past the end. Earlier recordings are lost, so callers keep the
        // returned copy.
        g_written.clear();
        EXPECT_EQ(p1_packet_send_dataframe(&itf, 0, payload.data(), static_cast<u_int16_t>(payload.size()),
                                           reinterpret_cast<unsigned int*>(&desc)),
                  0);
        return g_written.at(0).bytes;
    }

    Bytes ctrl_frame(u_int8_t tid, const PHY_UFrame_DD* record)
    {
        g_written.clear();
        p1_packet_send_ctrlframe(&itf, 0, 0, tid, record);
        return g_written.at(0).bytes;
    }

    O_HANDLE_T handlers{};
    p1_swap_t swap_record{};
    P1_INTERFACE_T itf{};
    u_int8_t swap[4096]{};
};

// Six different bytes, so a reordered address would show. The builder takes it as the destination,
// and the receive process puts the same six bytes into the tag of the data it hands up.
const u_int8_t kMac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(PhysicalCodec, DataFrameBytesOnTheWire)
{
    const Bytes frame = data_frame({0xDE, 0xAD}, kMac);
    Bytes expected = {0xAB, 0xFE, 0x19, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0x00, 0xDE, 0xAD};
    // The checksum covers the 10 bytes from offset 2 to 11, leaving out the two start bytes and
    // the payload. It goes out low byte first.
    const u_int16_t crc = calc_crc16_xmodem(expected.data() + 2, 10);  // header only
    expected.insert(expected.end(), {static_cast<u_int8_t>(crc), static_cast<u_int8_t>(crc >> 8), 0xEF, 0xCF});
    EXPECT_EQ(frame, expected);
    EXPECT_EQ(g_written[0].dwData, nullptr);
}

TEST_F(PhysicalCodec, DataBuilderRefusesWhatItCannotFrame)
{
    TASK_DESC_T desc{};
    const Bytes big(256, 0);
    // The length field is a single byte, so 256 cannot be expressed and 255 is the longest
    // payload. A missing descriptor is refused too, and neither refusal may reach the channel.
    EXPECT_EQ(p1_packet_send_dataframe(&itf, 0, big.data(), 256, reinterpret_cast<unsigned int*>(&desc)), -1);
    EXPECT_EQ(p1_packet_send_dataframe(&itf, 0, big.data(), 4, nullptr), -1);
    EXPECT_TRUE(g_written.empty());
    g_write_result = 21;
    EXPECT_EQ(p1_packet_send_dataframe(&itf, 7, big.data(), 255, reinterpret_cast<unsigned int*>(&desc)), 21);
    ASSERT_EQ(g_written.size(), 1u);
    // 12 header bytes, 255 of payload and 4 of checksum and end mark make 271.
    EXPECT_EQ(g_written[0].bytes.size(), 271u);
    EXPECT_EQ(g_written[0].tag, 7u);
}

TEST_F(PhysicalCodec, ControlBuilderCopiesOnlyTheFieldsOfItsType)
{
    PHY_UFrame_DD full;
    // The bytes run from 0xA1 to 0xA8, all different and none zero, so the output shows which
    // positions were copied, which were zeroed and whether any moved. In the INFO row, 0xA7 & 0xFC
    // gives 0xA4: the two lowest bits of that byte are dropped.
    for (int i = 0; i < 8; ++i)
        full.u8Raw[i] = static_cast<u_int8_t>(0xA1 + i);
    struct Case {
        u_int8_t tid;
        Bytes record;
    } cases[] = {
        {eDF_TID_SETTING, {0, 0, 0xA3, 0, 0xA5, 0xA6, 0xA7, 0}},  // no MTU, power mode or u8Param2
        {eDF_TID_CON, {0xA1, 0, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}},
        {eDF_TID_CRADLE_SETTING, {0xA1, 0, 0, 0, 0, 0, 0, 0}},
        {eDF_TID_INFO, {0xA1, 0xA2, 0xA3, 0, 0, 0, 0xA7 & 0xFC, 0xA8}},
        {eDF_TID_LINK_EVENT, {0xA1, 0, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}},
        {eDF_TID_LOCAL_WARNNING, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}},
        {eDF_TID_QUERY_BASE_MAC, Bytes(8, 0)},
        {12, Bytes(8, 0)},  // unlisted numbers go out with a zero record
    };
    for (const auto& c : cases) {
        const Bytes frame = ctrl_frame(c.tid, &full);
        // Control frames have a fixed size: 4 leading bytes, the 8-byte record, then 4 of checksum
        // and end mark.
        ASSERT_EQ(frame.size(), 16u);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0xAB, 0xFE, 0x01, c.tid}));
        EXPECT_EQ(Bytes(frame.begin() + 4, frame.begin() + 12), c.record) << "TID " << int(c.tid);
        const u_int16_t crc = calc_crc16_xmodem(frame.data() + 2, 10);
        EXPECT_EQ(Bytes(frame.begin() + 12, frame.end()),
                  (Bytes{static_cast<u_int8_t>(crc), static_cast<u_int8_t>(crc >> 8), 0xEF, 0xCF}));
    }
    // This type copies all eight bytes when it has a record, so the zeros here come from the null
    // pointer alone.
    const Bytes without_record = ctrl_frame(eDF_TID_LOCAL_WARNNING, nullptr);
    EXPECT_EQ(Bytes(without_record.begin() + 4, without_record.begin() + 12), Bytes(8, 0));
}

// What the receive process hands up for each input, and what it leaves.
TEST_F(PhysicalCodec, ReceiveTable)
{
    PHY_UFrame_DD warning{};
    warning.tWarning.u8WARN_ID = 1;
    const Bytes ctrl = ctrl_frame(eDF_TID_LOCAL_WARNNING, &warning);
    const Bytes data = data_frame({1, 2, 3}, kMac);
    const Bytes empty_data = data_frame({}, kMac);
    const Bytes garbage = {0x00, 0x10, 0x20, 0x30, 0x40};
    // Events and stray bytes carry only the channel in their tag; data from a valid frame carries
    // the address as well.
    const u_int64_t chan3 = utag_with_channel(0, 3);
    const u_int64_t from_mac3 = utag_make(kMac, 0, 3);

    Bytes payload_flipped = data;
    // Offset 12 is the first payload byte, outside the checksum, so the frame is still accepted
    // and delivers 1 ^ 4 = 5.
    payload_flipped[12] ^= 0x04;
    Bytes header_flipped = data;
    // Offset 5 lies in the address, which the checksum covers. All 19 bytes, 12 + 3 + 4, must then
    // come up as one stray block.
    header_flipped[5] ^= 0x01;
    Bytes long_frame = data_frame(Bytes(200, 0x5A), kMac);
    // The header is complete and promises 200 payload bytes, but only 150 are there, so the
    // process has to wait.
    long_frame.resize(12 + 150);
    Bytes no_ab(100, 0x42);
    // The two bytes before the start byte are not handed up while the candidate waits: all 7 stay
    // in the buffer.
    Bytes short_tail = {0x01, 0x02, 0xAB, 0xFE, 0x19, 0x00, 0x00};

    struct Case {
        const char* name;
        Bytes input;
        std::vector<Upcall> upcalls;
        // Value of rx_size after the call, the bytes kept for the next one.
        size_t left;
    } cases[] = {
        {"control frame", ctrl, {{"event", chan3, 20, {1, 0, 0, 0, 0, 0, 0, 0}}}, 0},
        {"data frame", data, {{"data", from_mac3, 3, {1, 2, 3}}}, 0},
        {"empty data frame", empty_data, {{"data", from_mac3, 0, {}}}, 0},
        {"payload bit flipped stays data", payload_flipped, {{"data", from_mac3, 3, {1 ^ 4, 2, 3}}}, 0},
        {"header bit flipped is no frame", header_flipped, {{"data", chan3, 19, header_flipped}}, 0},
        {"garbage then frame", cat({garbage, data}),
         {{"data", chan3, 5, garbage}, {"data", from_mac3, 3, {1, 2, 3}}}, 0},
        {"two frames back to back", cat({ctrl, data}),
         {{"event", chan3, 20, {1, 0, 0, 0, 0, 0, 0, 0}}, {"data", from_mac3, 3, {1, 2, 3}}}, 0},
        {"no start byte", no_ab, {{"data", chan3, 100, no_ab}}, 0},
        {"start byte near the end waits", short_tail, {}, short_tail.size()},
        {"payload incomplete waits", long_frame, {}, long_frame.size()},
        {"frame then partial frame", cat({data, short_tail}),
         {{"data", from_mac3, 3, {1, 2, 3}}}, short_tail.size()},
    };
    for (const auto& c : cases) {
        g_upcalls.clear();
        // Channel 3 is used because channel 0 in a tag could not be told from a channel that was
        // never set.
        receive(c.input, 3);
        EXPECT_EQ(g_upcalls, c.upcalls) << c.name;
        EXPECT_EQ(itf.p_Swap->rx_size, c.left) << c.name;
    }
}

TEST_F(PhysicalCodec, LeftoverBytesMoveToTheFrontAndCompleteLater)
{
    const Bytes data = data_frame({9, 8, 7, 6}, kMac);
    const Bytes head(data.begin(), data.begin() + 10);
    // The input is 1 stray byte, a whole frame of 20 bytes and the first 10 bytes of another. The
    // first 21 are consumed, so the last 10 must move from offset 21 to the front.
    receive(cat({Bytes{0x01}, data, head}), 0);
    ASSERT_EQ(itf.p_Swap->rx_size, head.size());
    EXPECT_EQ(Bytes(swap, swap + head.size()), head);
    // The rest arrives after the kept head.
    std::memcpy(swap + head.size(), data.data() + head.size(), data.size() - head.size());
    g_upcalls.clear();
    // Called directly, not through receive(), so that the 10 bytes moved by the first call are
    // themselves parsed. The length passed is 20, the kept head plus the 10 bytes just added
    // behind it.
    p1_packet_rx_process(&itf, 0, swap, static_cast<u_int16_t>(data.size()));
    ASSERT_EQ(g_upcalls.size(), 1u);
    EXPECT_EQ(g_upcalls[0].bytes, (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(itf.p_Swap->rx_size, 0u);
}

}  // namespace
