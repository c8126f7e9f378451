/* The test clock: a monotonic clock that only moves when a test moves it.
 *
 * Once frozen, os_monotonic_ms reads the test clock and every timed event
 * wait runs out on it, in every module of the process (on Windows, where
 * each DLL carries its own copy of the OS layer, too). Waits that were
 * already running on the real clock go on with what was left of them on
 * the test clock. A process that never freezes the clock pays one flag
 * test per clock reading and per timed wait.
 *
 * os_sleep_ms, thread joins and child-program waits stay on the real
 * clock. For tests only; a process cannot go back to the real clock, so a
 * test that freezes it runs in a process of its own (as every case does). */
#ifndef ORVEX_PLATFORM_OS_TEST_CLOCK_H
#define ORVEX_PLATFORM_OS_TEST_CLOCK_H

#include "os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the clock at its current reading; a second call changes nothing. */
OS_API void os_test_clock_freeze(void);
/* Moves the frozen clock on by ms and wakes every timed wait whose
 * deadline it reaches: that wait returns OS_WAIT_TIMEOUT unless its event
 * is set first. Does nothing while the clock is not frozen. */
OS_API void os_test_clock_advance(uint32_t ms);
/* Timed waits asleep on the test clock in the whole process, so that a test
 * can tell when a thread has reached its wait. */
OS_API unsigned os_test_clock_waits(void);

#ifdef __cplusplus
}

/* Moves the frozen clock on in steps of step_ms until done() holds or
 * limit_ms of test time have passed; after each step the woken threads get
 * a few real milliseconds to reach done(). True when done() held. */
template <class Done>
bool os_test_clock_advance_until(Done done, uint32_t step_ms, uint32_t limit_ms)
{
    for (uint32_t passed = 0;; passed += step_ms) {
        for (int i = 0; i < 20; ++i) {
            if (done())
                return true;
            os_sleep_ms(1);
        }
        if (passed >= limit_ms)
            return false;
        os_test_clock_advance(step_ms);
    }
}
#endif

#endif
