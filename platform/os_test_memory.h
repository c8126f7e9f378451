/* Memory that ends where an unreadable page begins, for tests of the
 * readability check: reading one byte past the block faults. */
#ifndef ORVEX_PLATFORM_OS_TEST_MEMORY_H
#define ORVEX_PLATFORM_OS_TEST_MEMORY_H

#include "os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The last n bytes (at most a page) of a readable page that an unreadable
 * page follows. Null on failure. */
OS_API void* os_test_block_before_unreadable_page(size_t n);
/* Gives the two pages back. */
OS_API void os_test_block_release(void* block, size_t n);

#ifdef __cplusplus
}
#endif

#endif
