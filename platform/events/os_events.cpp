// Events and the test clock, the same on every platform; each backend
// supplies only its lock, its sleep and its wake calls (os_backend.h).
#include "os_events.h"

#include <new>

#include "os.h"
#include "os_test_clock.h"

namespace {
bool test_clock_frozen(const os_clock_state* c) { return c->frozen.load(std::memory_order_acquire); }
uint64_t test_clock_now(const os_clock_state* c) { return c->now_ms.load(std::memory_order_acquire); }

// Wakes every waiter of every event (wake_all), or only the events with a
// timed wait on the test clock; each waiter looks at the clock again.
void test_clock_wake(os_clock_state* c, bool wake_all)
{
    for (os_event* ev = c->events; ev != nullptr; ev = ev->next) {
        os_backend::lock_enter(&ev->lock);
        if (wake_all || ev->test_clock_waits > 0)
            os_backend::wake(&ev->queue, true);
        os_backend::lock_leave(&ev->lock);
    }
}

// Takes the signal: an auto-reset event hands it to one waiter only.
bool event_take(os_event* ev)
{
    if (ev->manual_reset)
        return ev->signalled.load() != 0;
    int expected = 1;
    return ev->signalled.load() != 0 && ev->signalled.compare_exchange_strong(expected, 0);
}

// Under the event's lock: whether a sleeper may go, taking what lets it go.
bool sleeper_released(os_event* ev, unsigned releases_at_start)
{
    if (ev->manual_reset)
        return ev->signalled.load() != 0 || ev->releases != releases_at_start;
    if (ev->handoffs > 0) {
        --ev->handoffs;
        return true;
    }
    return event_take(ev);
}

// Under the event's lock, as a sleeper leaves: a signal handed to a sleeper
// that failed goes back to the event.
void sleeper_leaves(os_event* ev)
{
    ev->sleepers.fetch_sub(1);
    if (!ev->manual_reset && ev->handoffs > ev->sleepers.load()) {
        --ev->handoffs;
        ev->signalled.store(1);
    }
}
}  // namespace

void os_test_clock_freeze(void)
{
    os_clock_state* c = os_clock_state_of_process();
    os_backend::lock_enter(&c->lock);
    if (!test_clock_frozen(c)) {
        c->now_ms.store(os_backend::real_monotonic_ms(), std::memory_order_release);
        c->frozen.store(true, std::memory_order_release);
        test_clock_wake(c, true); // waits on the real clock move over
    }
    os_backend::lock_leave(&c->lock);
}

void os_test_clock_advance(uint32_t ms)
{
    os_clock_state* c = os_clock_state_of_process();
    os_backend::lock_enter(&c->lock);
    if (test_clock_frozen(c)) {
        c->now_ms.store(test_clock_now(c) + ms, std::memory_order_release);
        test_clock_wake(c, false);
    }
    os_backend::lock_leave(&c->lock);
}

unsigned os_test_clock_waits(void) { return os_clock_state_of_process()->waits.load(); }

uint64_t os_monotonic_ms(void)
{
    const os_clock_state* c = os_clock_state_of_process();
    return test_clock_frozen(c) ? test_clock_now(c) : os_backend::real_monotonic_ms();
}

os_event_t* os_event_create(int manual_reset, int initially_set)
{
    auto* ev = new (std::nothrow) os_event;
    if (ev == nullptr)
        return nullptr;
    if (!os_backend::lock_init(&ev->lock)) {
        delete ev;
        return nullptr;
    }
    os_backend::sleepers_init(&ev->queue);
    ev->signalled.store(initially_set != 0 ? 1 : 0);
    ev->sleepers.store(0);
    ev->releases = 0;
    ev->handoffs = 0;
    ev->manual_reset = manual_reset != 0;
    ev->test_clock_waits = 0;
    os_clock_state* c = os_clock_state_of_process();
    os_backend::lock_enter(&c->lock);
    ev->prev = nullptr;
    ev->next = c->events;
    if (ev->next != nullptr)
        ev->next->prev = ev;
    c->events = ev;
    os_backend::lock_leave(&c->lock);
    return ev;
}

void os_event_delete(os_event_t* ev)
{
    if (ev == nullptr)
        return;
    os_clock_state* c = os_clock_state_of_process();
    os_backend::lock_enter(&c->lock);
    if (ev->prev != nullptr)
        ev->prev->next = ev->next;
    else
        c->events = ev->next;
    if (ev->next != nullptr)
        ev->next->prev = ev->prev;
    os_backend::lock_leave(&c->lock);
    os_backend::lock_destroy(&ev->lock);
    delete ev;
}

int os_event_set(os_event_t* ev)
{
    if (ev == nullptr)
        return 0;
    // An exchange even when set: the thread that takes the signal then sees
    // everything written before this set.
    if (ev->signalled.exchange(1) != 0)
        return 1; // already set: it holds at most one signal
    if (ev->sleepers.load() == 0)
        return 1; // the next wait finds the state set
    // A sleeper holds the lock from its last look at the state until it
    // sleeps, so passing through the lock makes sure it is asleep; it is
    // woken once the lock is free, so it does not block on it at once.
    bool wake = false;
    os_backend::lock_enter(&ev->lock);
    if (ev->manual_reset) {
        // Every thread asleep now goes, even if the event is reset before
        // they run, as with a Win32 event.
        ++ev->releases;
        wake = true;
    } else if (ev->sleepers.load() > ev->handoffs) {
        // The signal goes to one sleeper and the event stays unsignalled,
        // so that each set releases one sleeper, as with a Win32 event.
        int one = 1;
        if (ev->signalled.compare_exchange_strong(one, 0)) {
            ++ev->handoffs;
            wake = true;
        }
    }
    os_backend::lock_leave(&ev->lock);
    if (wake)
        os_backend::wake(&ev->queue, ev->manual_reset);
    return 1;
}

int os_event_reset(os_event_t* ev)
{
    if (ev == nullptr)
        return 0;
    ev->signalled.store(0);
    return 1;
}

int os_event_wait(os_event_t* ev, uint32_t timeout_ms)
{
    if (ev == nullptr)
        return OS_WAIT_FAILED;
    if (event_take(ev))
        return OS_WAIT_SIGNALED;
    if (timeout_ms == 0)
        return OS_WAIT_TIMEOUT;
    os_clock_state* c = os_clock_state_of_process();
    const bool timed = timeout_ms != OS_INFINITE;
    bool on_test_clock = timed && test_clock_frozen(c);
    uint64_t test_deadline = on_test_clock ? test_clock_now(c) + timeout_ms : 0;
    const os_backend::deadline real_deadline =
        timed && !on_test_clock ? os_backend::deadline_after(timeout_ms) : os_backend::deadline{};
    int result = OS_WAIT_SIGNALED;
    os_backend::lock_enter(&ev->lock);
    const unsigned releases = ev->releases;
    ev->sleepers.fetch_add(1); // before the last look at the state: a setter then sees a sleeper
    while (!sleeper_released(ev, releases)) {
        os_backend::slept rc = os_backend::slept::woken;
        if (!timed) {
            rc = os_backend::sleep(&ev->queue, &ev->lock, nullptr);
        } else {
            if (!on_test_clock && test_clock_frozen(c)) {
                // A wait on the real clock goes on with what was left of it.
                on_test_clock = true;
                test_deadline = test_clock_now(c) + os_backend::ms_until(real_deadline);
            }
            if (on_test_clock) {
                if (test_clock_now(c) >= test_deadline) {
                    result = OS_WAIT_TIMEOUT;
                    break;
                }
                ++ev->test_clock_waits;
                c->waits.fetch_add(1);
                rc = os_backend::sleep(&ev->queue, &ev->lock, nullptr);
                c->waits.fetch_sub(1);
                --ev->test_clock_waits;
            } else {
                rc = os_backend::sleep(&ev->queue, &ev->lock, &real_deadline);
                if (rc == os_backend::slept::timed_out) {
                    result = sleeper_released(ev, releases) ? OS_WAIT_SIGNALED : OS_WAIT_TIMEOUT;
                    break;
                }
            }
        }
        if (rc == os_backend::slept::failed) {
            result = OS_WAIT_FAILED;
            break;
        }
    }
    sleeper_leaves(ev);
    os_backend::lock_leave(&ev->lock);
    return result;
}
