// What the shared events code (events/os_events.cpp) needs of POSIX: a
// mutex, a futex word that sleepers sleep on, and the monotonic clock.
// Internal to the OS layer.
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
inline bool lock_init(lock* l) { return pthread_mutex_init(&l->mutex, nullptr) == 0; }
inline void lock_destroy(lock* l) { pthread_mutex_destroy(&l->mutex); }
inline void lock_enter(lock* l) { pthread_mutex_lock(&l->mutex); }
inline void lock_leave(lock* l) { pthread_mutex_unlock(&l->mutex); }

// Sleepers sleep on a futex word, not a condition variable: a condition
// variable takes its mutex back as if contended, so every wait cost one
// more system call, to wake nobody, when the woken thread let go of it.
struct sleepers {
    std::atomic<uint32_t> wakes; // moves on at every wake-up
};
inline void sleepers_init(sleepers* s) { s->wakes.store(0); }
// Wakes one or every sleeper. A sleeper that read the word before this
// change does not go to sleep on it.
void wake(sleepers* s, bool all);

// A point of the monotonic clock.
using deadline = timespec;
deadline deadline_after(uint32_t ms);
// What is left until the deadline, in whole milliseconds rounded up.
uint64_t ms_until(const deadline& d);

enum class slept { woken, timed_out, failed };
// Under `l`; returns with it held, after a wake-up, a signal or the
// deadline (none: no limit).
slept sleep(sleepers* s, lock* l, const deadline* d);

uint64_t real_monotonic_ms();

}  // namespace os_backend

#endif
