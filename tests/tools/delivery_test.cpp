// The tool reads the data callback's record by what the stack passes: a
// TASK_DESC_T for a one-packet message, a data_attribute_t otherwise, and
// nothing for stray bytes. The records here are built as the session layer
// builds them.
#include <gtest/gtest.h>

#include <cstring>

#include "endpoint/delivery.h"
#include "orvex_host.h"

using orvex::tool::classify;
using orvex::tool::delivery_kind;

namespace {

const std::uint8_t kBytes[16] = {1, 2, 3};
const std::uint64_t kTag = utag_make(nullptr, 0x123, 0);

data_attribute_t attribute_with_total(std::uint32_t total)
{
    data_attribute_t a = {};
    a.u8SupportCRC = 1;
    a.u8SupportP1 = 1;
    a.u8SupportP2 = 1;
    a.u32TotalTaskDataSize = total;
    return a;
}

TEST(Delivery, ReadsEachKindFromItsRecord)
{
    TASK_DESC_T one;
    std::memset(&one, 0, sizeof one);
    one.tPktDesc.u16PacketID = 0;
    one.tPktDesc.u16PacketCnt = 1;
    one.tPktDesc.u16TaskID = 0x123;
    one.u32TaskDataSize = 16;
    const data_attribute_t whole = attribute_with_total(16);
    const data_attribute_t run = attribute_with_total(70000);
    const data_attribute_t stray = attribute_with_total(0);

    const struct {
        const char* name;
        std::uintptr_t record;
        delivery_kind kind;
        std::uint32_t total;
    } cases[] = {
        {"one packet", reinterpret_cast<std::uintptr_t>(&one), delivery_kind::one_packet, 16},
        {"reassembled", reinterpret_cast<std::uintptr_t>(&whole), delivery_kind::whole, 16},
        {"run of a streamed message", reinterpret_cast<std::uintptr_t>(&run), delivery_kind::run, 70000},
        {"stray, raw reception", reinterpret_cast<std::uintptr_t>(&stray), delivery_kind::stray, 0},
        {"stray, no record", 0, delivery_kind::stray, 0},
    };
    for (const auto& c : cases) {
        const auto d = classify(kTag, kBytes, sizeof kBytes, c.record);
        EXPECT_EQ(d.kind, c.kind) << c.name;
        EXPECT_EQ(d.total, c.total) << c.name;
        EXPECT_EQ(d.id, 0x123u) << c.name;
        EXPECT_EQ(d.data, kBytes) << c.name;
        EXPECT_EQ(d.size, sizeof kBytes) << c.name;
    }
}

} // namespace
