// The events and the test clock, written once over the few calls each
// backend supplies in its os_backend.h: a lock, a queue of sleepers to wake,
// and a sleep with or without a deadline on the real monotonic clock.
// Internal to the OS layer.
#ifndef ORVEX_PLATFORM_EVENTS_OS_EVENTS_H
#define ORVEX_PLATFORM_EVENTS_OS_EVENTS_H

#include <atomic>
#include <cstdint>

#include "os_backend.h"

// What each backend supplies, around the types its os_backend.h defines.
namespace os_backend {
bool lock_init(lock* l);
void lock_destroy(lock* l);
void lock_enter(lock* l);
void lock_leave(lock* l);

void sleepers_init(sleepers* s);
// Wakes one or every sleeper; a sleeper that is about to sleep does not.
void wake(sleepers* s, bool all);

// The deadline ms from now on the real monotonic clock, and what is left of
// one, in whole milliseconds rounded up.
deadline deadline_after(uint32_t ms);
uint64_t ms_until(const deadline& d);

enum class slept { woken, timed_out, failed };
// Under `l`; returns with it held, after a wake-up or the deadline (none:
// no limit), or early: the caller looks at the state again either way.
slept sleep(sleepers* s, lock* l, const deadline* d);

uint64_t real_monotonic_ms();
}  // namespace os_backend

// An event's state and its count of sleepers are atomic words, so that a
// set of an event that is already set or that nobody sleeps on, and a wait
// that finds it set, take no lock and make no system call. The layout is
// the same in every module, since any module's copy may wake any event.
struct os_event {
    os_backend::lock lock;
    os_backend::sleepers queue;
    std::atomic<int> signalled;
    std::atomic<unsigned> sleepers; // threads inside the blocking part of a wait
    unsigned releases;              // manual reset: sets that found sleepers (under lock)
    unsigned handoffs;              // auto reset: signals handed to sleepers, not yet taken (under lock)
    bool manual_reset;
    unsigned test_clock_waits;      // timed waits parked on the test clock (under lock)
    os_event* prev;                 // every event, for the test clock
    os_event* next;
};

// The test clock, one per process. The lock guards the list of events and
// every move of the clock; the reading itself is an atomic word, so a
// waiter reads it under its event's lock only. A mover stores the new
// reading before it wakes an event under that event's lock, so a waiter
// either sees the new reading or is already asleep when woken.
struct os_clock_state {
    os_backend::lock lock;
    os_event* events;
    std::atomic<bool> frozen;
    std::atomic<uint64_t> now_ms;
    std::atomic<unsigned> waits; // timed waits asleep on the test clock
};

// The process's clock state, from the backend: it knows how the modules of
// a process share it.
os_clock_state* os_clock_state_of_process();

#endif
