// The public host header agrees with the stack's own headers on every
// record a host sees, and reads the same from C and C++.
//
// Its copies of the session records are read inside a namespace of their
// own, so that both definitions can be compared in one translation unit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hal_interface.h"
#include "orvex_types.h"
#include "platform_device.h"

namespace host_view {
#include "orvex_host.h"
}

#include "hal_p2.h"
#include "host_header_c.h"

namespace {

static_assert(sizeof(host_view::PACKET_DESC) == sizeof(PACKET_DESC));
static_assert(offsetof(host_view::PACKET_DESC, u16PacketID) == offsetof(PACKET_DESC, u16PacketID));
static_assert(offsetof(host_view::PACKET_DESC, u16PacketCnt) == offsetof(PACKET_DESC, u16PacketCnt));
static_assert(offsetof(host_view::PACKET_DESC, u16TaskID) == offsetof(PACKET_DESC, u16TaskID));
static_assert(sizeof(host_view::TASK_DESC_T) == sizeof(TASK_DESC_T));
static_assert(offsetof(host_view::TASK_DESC_T, tPktDesc) == offsetof(TASK_DESC_T, tPktDesc));
static_assert(offsetof(host_view::TASK_DESC_T, u32TaskDataSize) == offsetof(TASK_DESC_T, u32TaskDataSize));
static_assert(offsetof(host_view::TASK_DESC_T, u8DestMac) == offsetof(TASK_DESC_T, u8DestMac));
static_assert(sizeof(host_view::data_attribute_t) == sizeof(data_attribute_t));
static_assert(offsetof(host_view::data_attribute_t, u32TotalTaskDataSize) ==
              offsetof(data_attribute_t, u32TotalTaskDataSize));

// The exports' declarations are the library's: the same functions as the
// pointer types a host casts the looked-up addresses to.
static_assert(std::is_same_v<decltype(&host_view::Orvex_Stub_SendData), host_view::Orvex_Stub_SendData_fn>);
static_assert(std::is_same_v<decltype(&host_view::Orvex_Stub_RegisterCallback),
                             host_view::Orvex_Stub_RegisterCallback_fn>);
static_assert(std::is_same_v<decltype(&host_view::Orvex_Stub_NotifyReceivedData),
                             host_view::Orvex_Stub_NotifyReceivedData_fn>);

TEST(HostHeader, AttributeBitsSitWhereTheSessionLayerPutsThem)
{
    struct Bits {
        unsigned crc, p1, p2, more;
        unsigned char byte;
    };
    for (const Bits b : {Bits{1, 0, 0, 0, 0x01}, Bits{0, 1, 0, 0, 0x02}, Bits{0, 0, 1, 0, 0x04},
                         Bits{0, 0, 0, 1, 0x08}, Bits{1, 1, 1, 0, 0x07}}) {
        data_attribute_t stack{};
        stack.u8SupportCRC = b.crc & 1;
        stack.u8SupportP1 = b.p1 & 1;
        stack.u8SupportP2 = b.p2 & 1;
        stack.u8MoreData = b.more & 1;
        unsigned char stack_byte;
        std::memcpy(&stack_byte, &stack, 1);
        EXPECT_EQ(stack_byte, b.byte);
        EXPECT_EQ(c_attribute_byte(b.crc, b.p1, b.p2, b.more), b.byte);

        host_view::data_attribute_t seen;
        std::memcpy(&seen, &stack, sizeof seen);
        EXPECT_EQ(seen.u8SupportCRC, b.crc);
        EXPECT_EQ(seen.u8SupportP1, b.p1);
        EXPECT_EQ(seen.u8SupportP2, b.p2);
        EXPECT_EQ(seen.u8MoreData, b.more);
    }
}

TEST(HostHeader, RecordsHaveTheSameSizesInC)
{
    EXPECT_EQ(c_sizeof_send_option(), sizeof(host_view::SendOption_T));
    EXPECT_EQ(c_sizeof_send_option(), 20u);
    EXPECT_EQ(c_sizeof_task_desc(), sizeof(TASK_DESC_T));
    EXPECT_EQ(c_sizeof_data_attribute(), sizeof(data_attribute_t));
    EXPECT_EQ(c_offsetof_total_size(), offsetof(data_attribute_t, u32TotalTaskDataSize));
    EXPECT_TRUE(c_exports_have_their_pointer_types());
}

}  // namespace
