// The public host header reads the same from C and C++, names the stack's
// own records, and declares the exports as the pointer types a host uses.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "orvex_host.h"
#include "hal_p2.h"
#include "host_header_c.h"

namespace {

// The exports' declarations are the library's: the same functions as the
// pointer types a host casts the looked-up addresses to.
static_assert(std::is_same_v<decltype(&Orvex_Stub_SendData), Orvex_Stub_SendData_fn>);
static_assert(std::is_same_v<decltype(&Orvex_Stub_RegisterCallback), Orvex_Stub_RegisterCallback_fn>);
static_assert(std::is_same_v<decltype(&Orvex_Stub_NotifyReceivedData), Orvex_Stub_NotifyReceivedData_fn>);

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
    }
}

TEST(HostHeader, RecordsHaveTheSameSizesInC)
{
    EXPECT_EQ(c_sizeof_send_option(), sizeof(SendOption_T));
    EXPECT_EQ(c_sizeof_send_option(), 20u);
    EXPECT_EQ(c_sizeof_task_desc(), sizeof(TASK_DESC_T));
    EXPECT_EQ(c_sizeof_data_attribute(), sizeof(data_attribute_t));
    EXPECT_EQ(c_offsetof_total_size(), offsetof(data_attribute_t, u32TotalTaskDataSize));
    EXPECT_TRUE(c_exports_have_their_pointer_types());
}

}  // namespace
