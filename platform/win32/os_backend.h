// The types of the calls the shared events code makes of Win32 (declared in
// events/os_events.h, defined in os_win32.cpp, so that windows.h stays in
// this folder): a slim lock, a condition variable that sleepers sleep on,
// and a reading of the tick count. Internal to the OS layer.
#ifndef ORVEX_PLATFORM_WIN32_OS_BACKEND_H
#define ORVEX_PLATFORM_WIN32_OS_BACKEND_H

#include <cstdint>

namespace os_backend {

struct lock {
    void* srw; // an SRWLOCK
};

// A condition variable over the slim lock rather than a kernel object, so
// that the test clock can wake its timed waits.
struct sleepers {
    void* cond; // a CONDITION_VARIABLE
};

using deadline = uint64_t;

}  // namespace os_backend

#endif
