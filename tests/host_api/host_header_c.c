/* The public host header compiles as C; these report what C makes of its
 * records, for comparison with C++ and with the stack's own headers. */
#include "orvex_host.h"

#include "host_header_c.h"

size_t c_sizeof_send_option(void) { return sizeof(SendOption_T); }
size_t c_sizeof_task_desc(void) { return sizeof(TASK_DESC_T); }
size_t c_sizeof_data_attribute(void) { return sizeof(data_attribute_t); }
size_t c_offsetof_total_size(void) { return offsetof(data_attribute_t, u32TotalTaskDataSize); }

unsigned char c_attribute_byte(unsigned crc, unsigned p1, unsigned p2, unsigned more)
{
    data_attribute_t a;
    memset(&a, 0, sizeof a);
    a.u8SupportCRC = crc & 1u;
    a.u8SupportP1 = p1 & 1u;
    a.u8SupportP2 = p2 & 1u;
    a.u8MoreData = more & 1u;
    return *(const unsigned char*)&a;
}

/* Every export as a C declaration and as its pointer type. */
int c_exports_have_their_pointer_types(void)
{
    Orvex_Stub_LibStartup_fn a = Orvex_Stub_LibStartup;
    Orvex_Stub_LibShutdown_fn b = Orvex_Stub_LibShutdown;
    Orvex_Stub_SetParam_fn c = Orvex_Stub_SetParam;
    Orvex_Stub_GetParam_fn d = Orvex_Stub_GetParam;
    Orvex_Stub_RegisterCallback_fn e = Orvex_Stub_RegisterCallback;
    Orvex_Stub_SetHookDeviceWrite_fn f = Orvex_Stub_SetHookDeviceWrite;
    Orvex_Stub_NotifyReceivedData_fn g = Orvex_Stub_NotifyReceivedData;
    Orvex_Stub_SendData_fn h = Orvex_Stub_SendData;
    return a && b && c && d && e && f && g && h;
}
