/*
 * Declares, with C linkage, what a C compiler makes of the host header's records, for C++ tests to
 * compare.
 */
#pragma once
#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif
size_t c_sizeof_send_option(void);
size_t c_sizeof_task_desc(void);
size_t c_sizeof_data_attribute(void);
size_t c_offsetof_total_size(void);
unsigned char c_attribute_byte(unsigned crc, unsigned p1, unsigned p2, unsigned more);
int c_exports_have_their_pointer_types(void);
#ifdef __cplusplus
}
#endif
