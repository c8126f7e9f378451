/* Test hooks of the OS layer: memory that ends where an unreadable page
 * begins, and a library's loader entry called as the loader would. */
#ifndef ORVEX_PLATFORM_OS_TEST_HOOKS_H
#define ORVEX_PLATFORM_OS_TEST_HOOKS_H

#include "os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The last n bytes (at most a page) of a readable page that an unreadable
 * page follows. Null on failure. */
OS_API void* os_test_block_before_unreadable_page(size_t n);
/* Gives the two pages back. */
OS_API void os_test_block_release(void* block, size_t n);

/* Calls the loader entry of a loaded library with `reason`, as the loader
 * would, and returns what it returns; -1 where libraries have no such entry
 * (POSIX). */
OS_API int os_test_library_notify(os_library_t* lib, unsigned long reason);

#ifdef __cplusplus
}
#endif

#endif
