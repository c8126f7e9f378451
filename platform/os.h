/* The OS layer: the few kernel services the stack relies on, with Win32
 * semantics on every platform. On Windows each call is a thin pass-through
 * to the kernel; on POSIX it is implemented over pthreads and the monotonic
 * clock and lives in a small shared library of its own, so that the
 * debugger-output sink is one per process.
 *
 * These are the services the stack's libraries use; byte streams and child
 * programs, for host programs and tests, are in os_process.h. Portable code
 * includes only these headers; no system header leaks out. */
#ifndef ORVEX_PLATFORM_OS_H
#define ORVEX_PLATFORM_OS_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define OS_API
#else
#define OS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Critical section: recursive, as a Win32 critical section is. */
typedef struct os_critical_section os_critical_section_t;
OS_API os_critical_section_t* os_cs_create(void); /* null when out of memory */
OS_API void os_cs_delete(os_critical_section_t* cs);
OS_API void os_cs_enter(os_critical_section_t* cs);
OS_API void os_cs_leave(os_critical_section_t* cs);

/* Unnamed event. A manual-reset event stays signalled until reset; an
 * auto-reset event releases one waiter and resets itself. Either holds at
 * most one signal: setting a signalled event changes nothing. */
typedef struct os_event os_event_t;
#define OS_INFINITE 0xFFFFFFFFu
enum os_wait_result { OS_WAIT_SIGNALED = 0, OS_WAIT_TIMEOUT = 1, OS_WAIT_FAILED = -1 };
OS_API os_event_t* os_event_create(int manual_reset, int initially_set); /* null on failure */
OS_API void os_event_delete(os_event_t* ev);
OS_API int os_event_set(os_event_t* ev);
OS_API int os_event_reset(os_event_t* ev);
/* Waits at most timeout_ms (OS_INFINITE: no limit) on the monotonic clock. */
OS_API int os_event_wait(os_event_t* ev, uint32_t timeout_ms);

/* Threads stop cooperatively: the owner sets its stop flag, signals what the
 * thread waits on, then joins. There is no asynchronous cancellation. */
typedef struct os_thread os_thread_t;
typedef void (*os_thread_fn)(void* arg);
OS_API os_thread_t* os_thread_start(os_thread_fn fn, void* arg); /* null on failure */
/* Waits for the thread to end and releases it. */
OS_API void os_thread_join(os_thread_t* th);
OS_API int os_thread_is_current(const os_thread_t* th);

/* Gives up the rest of the time slice (a zero-length sleep). */
OS_API void os_yield(void);
OS_API void os_sleep_ms(uint32_t ms);

/* Milliseconds of a monotonic clock since an arbitrary origin. */
OS_API uint64_t os_monotonic_ms(void);

/* Local wall-clock time, laid out as the Win32 SYSTEMTIME record. */
typedef struct os_local_time {
    uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} os_local_time_t;
OS_API void os_get_local_time(os_local_time_t* t);

/* Debugger output: one complete string to whoever listens. */
OS_API void os_debug_output(const char* text);
/* Non-zero when a line handed to os_debug_output can reach a listener;
 * writers skip all formatting work when it is zero. */
OS_API int os_debug_output_listened(void);

/* Debugger-output listener for hosts and tests. On POSIX this is the
 * process-wide sink (null removes it); on Windows it hooks the debugger
 * output of the whole process. The text is valid during the call only. */
typedef void (*os_debug_sink_fn)(void* ctx, const char* text);
OS_API void os_debug_output_set_sink(os_debug_sink_fn fn, void* ctx);

/* The trace: a listener that needs no code in the host. On POSIX the OS
 * layer reads the environment variable ORVEX_TRACE once, when it is loaded:
 *     ORVEX_TRACE=stderr          every line on standard error
 *     ORVEX_TRACE=/path/to/file   every line appended to that file
 *     ORVEX_TRACE=stderr:4        only lines of priority 4 (W) and above
 * The level (1 verbose ... 7) filters by the priority letter of the line;
 * it does not change the libraries' own thresholds. Unset or empty: no
 * trace, and nothing is formatted unless a sink is installed. The trace
 * works beside an installed sink. A value naming nothing usable is reported
 * once on standard error. On Windows the debugger output already has
 * listeners of its own (a debugger, a debug-output viewer).
 *
 * os_debug_output_trace_to takes the same text (null or empty: stop the
 * trace); returns 0, or -1 when it names nothing usable or on Windows. */
OS_API int os_debug_output_trace_to(const char* text);

/* Writes text to the C runtime's standard output from a library's loader
 * notification (Windows only), without ever blocking there: the loader's
 * lock is held, and every thread start and end of the process waits for
 * it. To a file or a console it is written at once; to a pipe, which a
 * slow or stopped reader can fill, it is queued, and a writer thread of the
 * calling library writes it once the loader has moved on (that library
 * then stays loaded until the process ends). A text that finds the queue
 * full (64 KiB waiting) is dropped. */
#if defined(_WIN32)
OS_API void os_print_from_loader(const char* text);
#endif

/* Shared libraries. Names are the platform's file names. */
typedef struct os_library os_library_t;
OS_API os_library_t* os_library_open(const char* file_name);
/* Opens file_name from the folder of the module that contains `anchor`
 * (an address of code or data of that module). */
OS_API os_library_t* os_library_open_beside(const void* anchor, const char* file_name);
OS_API void* os_library_symbol(os_library_t* lib, const char* name);
OS_API void os_library_close(os_library_t* lib);
/* Keeps the library that contains `anchor` loaded until the process ends:
 * once its threads run, a host's FreeLibrary or dlclose must not unmap the
 * code under them. Its own imports stay with it. Returns 0, or -1. */
OS_API int os_library_pin(const void* anchor);

/* Opens a library that ships beside the library containing `anchor`: on
 * Windows by its name through the loader's search (the stack's own DLLs are
 * already loaded as imports of one another), on POSIX from the anchor's
 * folder, so that no environment setting is needed. */
OS_API os_library_t* os_library_open_sibling(const void* anchor, const char* file_name);

/* Whether the n bytes of a host record at p can be read: not null, and every
 * page they touch readable. The kernel is asked; the bytes are not touched,
 * so a bad address is refused instead of ending the process. Memory that
 * another thread frees after the check is not covered. */
OS_API int os_is_readable(const void* p, size_t n);

#ifdef __cplusplus
}

/* Holds a critical section for the rest of the scope; a guard over none
 * (an object used from one thread only) holds nothing. */
class os_cs_guard {
public:
    explicit os_cs_guard(os_critical_section_t* cs) : cs_(cs)
    {
        if (cs_ != nullptr)
            os_cs_enter(cs_);
    }
    ~os_cs_guard()
    {
        if (cs_ != nullptr)
            os_cs_leave(cs_);
    }
    os_cs_guard(const os_cs_guard&) = delete;
    os_cs_guard& operator=(const os_cs_guard&) = delete;

private:
    os_critical_section_t* cs_;
};
#endif

/* A library's loader notifications, written once per library at file
 * scope: OS_LIBRARY_NOTIFICATIONS(on_notification), a `void f(unsigned long
 * reason)` that receives one of the reasons below (or, on Windows, any other
 * code the loader passes, as it is). On Windows this is the DLL entry point
 * and it sees all four; on POSIX a constructor and destructor pair, which
 * see process attach and detach only (OS_THREAD_NOTIFICATIONS is 0). */
enum os_library_reason {
    OS_PROCESS_DETACH = 0,
    OS_PROCESS_ATTACH = 1,
    OS_THREAD_ATTACH = 2,
    OS_THREAD_DETACH = 3
};
#if defined(_WIN32)
#define OS_THREAD_NOTIFICATIONS 1
#define OS_LIBRARY_NOTIFICATIONS(on_notification)                                                                 \
    extern "C" int __stdcall DllMain(void* os_module_, unsigned long os_reason_, void* os_reserved_)             \
    {                                                                                                             \
        (void)os_module_;                                                                                         \
        (void)os_reserved_;                                                                                       \
        on_notification(os_reason_);                                                                              \
        return 1;                                                                                                 \
    }
#else
#define OS_THREAD_NOTIFICATIONS 0
#define OS_LIBRARY_NOTIFICATIONS(on_notification)                                                                 \
    __attribute__((constructor)) static void os_library_attached_(void) { on_notification(OS_PROCESS_ATTACH); }   \
    __attribute__((destructor)) static void os_library_detached_(void) { on_notification(OS_PROCESS_DETACH); }
#endif

/* Load and unload only: OS_LIBRARY_ENTRY(on_load, on_unload), each a
 * `void f(void)`; thread notifications do nothing. */
#define OS_LIBRARY_ENTRY(on_load, on_unload)                                                                      \
    static void os_library_entry_(unsigned long os_reason_)                                                       \
    {                                                                                                             \
        if (os_reason_ == OS_PROCESS_ATTACH)                                                                      \
            on_load();                                                                                            \
        else if (os_reason_ == OS_PROCESS_DETACH)                                                                 \
            on_unload();                                                                                          \
    }                                                                                                             \
    OS_LIBRARY_NOTIFICATIONS(os_library_entry_)

/* 1 where every library of a process shares one C++ runtime, so that a
 * program can replace the allocator they all use; 0 on Windows, where each
 * DLL carries its own. */
#if defined(_WIN32)
#define OS_SHARED_RUNTIME 0
#else
#define OS_SHARED_RUNTIME 1
#endif

#endif
