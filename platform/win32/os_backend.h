// What the shared events code (events/os_events.cpp) needs of Win32: a slim
// lock, a condition variable that sleepers sleep on, and the tick count.
// Internal to the OS layer.
#ifndef ORVEX_PLATFORM_WIN32_OS_BACKEND_H
#define ORVEX_PLATFORM_WIN32_OS_BACKEND_H

#include <cstdint>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace os_backend {

struct lock {
    SRWLOCK srw;
};
inline bool lock_init(lock* l)
{
    InitializeSRWLock(&l->srw);
    return true;
}
inline void lock_destroy(lock*) {}
inline void lock_enter(lock* l) { AcquireSRWLockExclusive(&l->srw); }
inline void lock_leave(lock* l) { ReleaseSRWLockExclusive(&l->srw); }

// A condition variable over the slim lock rather than a kernel object, so
// that the test clock can wake its timed waits.
struct sleepers {
    CONDITION_VARIABLE cond;
};
inline void sleepers_init(sleepers* s) { InitializeConditionVariable(&s->cond); }
inline void wake(sleepers* s, bool all)
{
    if (all)
        WakeAllConditionVariable(&s->cond);
    else
        WakeConditionVariable(&s->cond);
}

// A reading of the tick count.
using deadline = uint64_t;
inline deadline deadline_after(uint32_t ms) { return GetTickCount64() + ms; }
inline uint64_t ms_until(const deadline& d)
{
    const uint64_t now = GetTickCount64();
    return d > now ? d - now : 0;
}

enum class slept { woken, timed_out, failed };
// Under `l`; returns with it held, after a wake-up or the deadline (none:
// no limit). A sleep whose time ran out before the tick count reaches the
// deadline counts as a wake-up: the caller looks again and sleeps the rest.
inline slept sleep(sleepers* s, lock* l, const deadline* d)
{
    DWORD slice = INFINITE;
    if (d != nullptr) {
        const uint64_t now = GetTickCount64();
        if (now >= *d)
            return slept::timed_out;
        slice = static_cast<DWORD>(*d - now < 0xFFFFFFFEu ? *d - now : 0xFFFFFFFEu);
    }
    if (SleepConditionVariableSRW(&s->cond, &l->srw, slice, 0))
        return slept::woken;
    return GetLastError() == ERROR_TIMEOUT ? slept::woken : slept::failed;
}

inline uint64_t real_monotonic_ms() { return GetTickCount64(); }

}  // namespace os_backend

#endif
