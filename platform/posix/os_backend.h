// The types of the calls the shared events code makes of POSIX (declared in
// events/os_events.h, defined in os_posix.cpp): a mutex, a futex word that
// sleepers sleep on, and a point of the monotonic clock. Internal to the OS
// layer.
#ifndef ORVEX_PLATFORM_POSIX_OS_BACKEND_H
#define ORVEX_PLATFORM_POSIX_OS_BACKEND_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include <pthread.h>

namespace os_backend {

struct lock {
    pthread_mutex_t mutex;
};

// Sleepers sleep on a futex word, not a condition variable: a condition
// variable takes its mutex back as if contended, so every wait cost one
// more system call, to wake nobody, when the woken thread let go of it.
struct sleepers {
    std::atomic<uint32_t> wakes; // moves on at every wake-up
};

using deadline = timespec;

}  // namespace os_backend

#endif
