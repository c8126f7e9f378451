// Win32 implementation of the OS layer: thin calls to the kernel. It is
// compiled into each DLL; nothing here is exported.
#include "os.h"
#include "os_test_clock.h"
#include "os_test_hooks.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <new>
#include <string>

struct os_critical_section {
    CRITICAL_SECTION cs;
};

os_critical_section_t* os_cs_create(void)
{
    auto* cs = new (std::nothrow) os_critical_section;
    if (cs != nullptr)
        InitializeCriticalSection(&cs->cs);
    return cs;
}

void os_cs_delete(os_critical_section_t* cs)
{
    if (cs == nullptr)
        return;
    DeleteCriticalSection(&cs->cs);
    delete cs;
}

void os_cs_enter(os_critical_section_t* cs) { EnterCriticalSection(&cs->cs); }
void os_cs_leave(os_critical_section_t* cs) { LeaveCriticalSection(&cs->cs); }

// State that every module of the process shares: each DLL carries its own
// copy of this layer, so the state lives in memory of the process that no
// module owns, and the modules find it through the process's exception
// handlers, never through a named object: another process could open a
// named one, or create it first. The first module to start allocates the
// state; each module answers later ones' query with it for as long as it
// is loaded. Modules start one at a time (the loader serialises library
// start-up, and a program's own copy starts before its main), so exactly
// one allocates it.
struct os_event;
namespace {
struct process_state {
    volatile LONG sink_count;   // debugger-output sinks installed
    SRWLOCK clock_lock;         // the list of events, and moves of the test clock
    os_event* events;           // every event of the process
    volatile LONG clock_frozen; // the test clock
    volatile LONG64 clock_now_ms;
    volatile LONG clock_waits;  // timed waits asleep on the test clock
};

// The query, a private exception code that a handler answers and
// continues; its first parameter tells it from anything else with that code.
constexpr DWORD kStateQuery = 0xE04F5653u;
constexpr ULONG_PTR kStateQueryTag = 0x4F52564Bu;

process_state* g_state = nullptr; // this module's answer once it has one

LONG CALLBACK answer_state_query(PEXCEPTION_POINTERS info)
{
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->ExceptionCode != kStateQuery || rec->NumberParameters != 2 || rec->ExceptionInformation[0] != kStateQueryTag)
        return EXCEPTION_CONTINUE_SEARCH;
    auto* answer = reinterpret_cast<process_state**>(rec->ExceptionInformation[1]);
    if (*answer == nullptr)
        *answer = g_state; // null from the asking module's own handler, the last one asked
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Registered for the life of the module, removed as it unloads, so that no
// handler is left pointing into an unloaded module.
struct state_query_handler {
    PVOID handle = AddVectoredExceptionHandler(0, answer_state_query);
    ~state_query_handler()
    {
        if (handle != nullptr)
            RemoveVectoredExceptionHandler(handle);
    }
};

process_state* shared_state()
{
    static process_state* const state = [] {
        static state_query_handler handler;
        process_state* found = nullptr;
        if (handler.handle != nullptr) {
            const ULONG_PTR query[2] = {kStateQueryTag, reinterpret_cast<ULONG_PTR>(&found)};
            RaiseException(kStateQuery, 0, 2, query);
        }
        if (found == nullptr) {
            // Never freed: modules that started later may use it after this one unloads.
            found = static_cast<process_state*>(
                VirtualAlloc(nullptr, sizeof(process_state), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
            if (found == nullptr) {
                static process_state alone = {}; // this module on its own
                found = &alone;
            }
            InitializeSRWLock(&found->clock_lock);
        }
        g_state = found;
        return found;
    }();
    return state;
}

// Every module finds the state as it starts, while the loader (or, for a
// program, its start-up before main) runs one module at a time.
[[maybe_unused]] process_state* const g_state_at_start = shared_state();

bool test_clock_frozen(const process_state* st) { return st->clock_frozen != 0; }
uint64_t test_clock_now(process_state* st)
{
    return static_cast<uint64_t>(InterlockedCompareExchange64(&st->clock_now_ms, 0, 0));
}
}  // namespace

// An event is a condition variable over a slim lock rather than a kernel
// object, so that the test clock can wake its timed waits, and so that a
// set of an event that is already set or that nobody sleeps on, and a wait
// that finds it set, make no system call: the state and the count of
// sleepers are atomic words. The layout is the same in every module, since
// any module's copy may wake any event.
struct os_event {
    SRWLOCK lock;
    CONDITION_VARIABLE cond;
    std::atomic<LONG> signalled;
    std::atomic<LONG> sleepers; // threads inside the blocking part of a wait
    unsigned releases;          // manual reset: sets that found sleepers (under lock)
    unsigned handoffs;          // auto reset: signals handed to sleepers, not yet taken (under lock)
    bool manual_reset;
    unsigned test_clock_waits;  // timed waits parked on the test clock (under lock)
    os_event* prev;             // every event, for the test clock
    os_event* next;
};

// Wakes every waiter of every event (wake_all), or only the events with a
// timed wait on the test clock; each waiter looks at the clock again. The
// new reading is stored before, so a waiter sees it or is already asleep.
static void test_clock_wake(process_state* st, bool wake_all)
{
    for (os_event* ev = st->events; ev != nullptr; ev = ev->next) {
        AcquireSRWLockExclusive(&ev->lock);
        if (wake_all || ev->test_clock_waits > 0)
            WakeAllConditionVariable(&ev->cond);
        ReleaseSRWLockExclusive(&ev->lock);
    }
}

void os_test_clock_freeze(void)
{
    process_state* st = shared_state();
    AcquireSRWLockExclusive(&st->clock_lock);
    if (!test_clock_frozen(st)) {
        InterlockedExchange64(&st->clock_now_ms, static_cast<LONG64>(GetTickCount64()));
        InterlockedExchange(&st->clock_frozen, 1);
        test_clock_wake(st, true); // waits on the real clock move over
    }
    ReleaseSRWLockExclusive(&st->clock_lock);
}

void os_test_clock_advance(uint32_t ms)
{
    process_state* st = shared_state();
    AcquireSRWLockExclusive(&st->clock_lock);
    if (test_clock_frozen(st)) {
        InterlockedExchange64(&st->clock_now_ms, static_cast<LONG64>(test_clock_now(st) + ms));
        test_clock_wake(st, false);
    }
    ReleaseSRWLockExclusive(&st->clock_lock);
}

unsigned os_test_clock_waits(void)
{
    return static_cast<unsigned>(InterlockedCompareExchange(&shared_state()->clock_waits, 0, 0));
}

os_event_t* os_event_create(int manual_reset, int initially_set)
{
    auto* ev = new (std::nothrow) os_event;
    if (ev == nullptr)
        return nullptr;
    InitializeSRWLock(&ev->lock);
    InitializeConditionVariable(&ev->cond);
    ev->signalled.store(initially_set != 0 ? 1 : 0);
    ev->sleepers.store(0);
    ev->releases = 0;
    ev->handoffs = 0;
    ev->manual_reset = manual_reset != 0;
    ev->test_clock_waits = 0;
    process_state* st = shared_state();
    AcquireSRWLockExclusive(&st->clock_lock);
    ev->prev = nullptr;
    ev->next = st->events;
    if (ev->next != nullptr)
        ev->next->prev = ev;
    st->events = ev;
    ReleaseSRWLockExclusive(&st->clock_lock);
    return ev;
}

void os_event_delete(os_event_t* ev)
{
    if (ev == nullptr)
        return;
    process_state* st = shared_state();
    AcquireSRWLockExclusive(&st->clock_lock);
    if (ev->prev != nullptr)
        ev->prev->next = ev->next;
    else
        st->events = ev->next;
    if (ev->next != nullptr)
        ev->next->prev = ev->prev;
    ReleaseSRWLockExclusive(&st->clock_lock);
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
    AcquireSRWLockExclusive(&ev->lock);
    if (ev->manual_reset) {
        // Every thread asleep now goes, even if the event is reset before
        // they run, as with a Win32 event.
        ++ev->releases;
        wake = true;
    } else if (static_cast<unsigned>(ev->sleepers.load()) > ev->handoffs) {
        // The signal goes to one sleeper and the event stays unsignalled,
        // so that each set releases one sleeper, as with a Win32 event.
        LONG one = 1;
        if (ev->signalled.compare_exchange_strong(one, 0)) {
            ++ev->handoffs;
            wake = true;
        }
    }
    ReleaseSRWLockExclusive(&ev->lock);
    if (wake && ev->manual_reset)
        WakeAllConditionVariable(&ev->cond);
    else if (wake)
        WakeConditionVariable(&ev->cond);
    return 1;
}

int os_event_reset(os_event_t* ev)
{
    if (ev == nullptr)
        return 0;
    ev->signalled.store(0);
    return 1;
}

// Takes the signal: an auto-reset event hands it to one waiter only.
static bool event_take(os_event* ev)
{
    if (ev->manual_reset)
        return ev->signalled.load() != 0;
    LONG expected = 1;
    return ev->signalled.load() != 0 && ev->signalled.compare_exchange_strong(expected, 0);
}

// Under the event's lock: whether a sleeper may go, taking what lets it go.
static bool sleeper_released(os_event* ev, unsigned releases_at_start)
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
static void sleeper_leaves(os_event* ev)
{
    ev->sleepers.fetch_sub(1);
    if (!ev->manual_reset && ev->handoffs > static_cast<unsigned>(ev->sleepers.load())) {
        --ev->handoffs;
        ev->signalled.store(1);
    }
}

int os_event_wait(os_event_t* ev, uint32_t timeout_ms)
{
    if (ev == nullptr)
        return OS_WAIT_FAILED;
    if (event_take(ev))
        return OS_WAIT_SIGNALED;
    if (timeout_ms == 0)
        return OS_WAIT_TIMEOUT;
    process_state* st = shared_state();
    const bool timed = timeout_ms != OS_INFINITE;
    bool on_test_clock = timed && test_clock_frozen(st);
    uint64_t deadline = (on_test_clock ? test_clock_now(st) : GetTickCount64()) + timeout_ms;
    int result = OS_WAIT_SIGNALED;
    AcquireSRWLockExclusive(&ev->lock);
    const unsigned releases = ev->releases;
    ev->sleepers.fetch_add(1); // before the last look at the state: a setter then sees a sleeper
    while (!sleeper_released(ev, releases)) {
        DWORD slice = INFINITE;
        if (timed) {
            if (!on_test_clock && test_clock_frozen(st)) {
                const uint64_t real_now = GetTickCount64();
                on_test_clock = true;
                deadline = test_clock_now(st) + (deadline > real_now ? deadline - real_now : 0);
            }
            const uint64_t now = on_test_clock ? test_clock_now(st) : GetTickCount64();
            if (now >= deadline) {
                result = OS_WAIT_TIMEOUT;
                break;
            }
            if (!on_test_clock)
                slice = static_cast<DWORD>(deadline - now < 0xFFFFFFFEu ? deadline - now : 0xFFFFFFFEu);
        }
        if (on_test_clock) {
            ++ev->test_clock_waits;
            InterlockedIncrement(&st->clock_waits);
        }
        const BOOL woken = SleepConditionVariableSRW(&ev->cond, &ev->lock, slice, 0);
        if (on_test_clock) {
            InterlockedDecrement(&st->clock_waits);
            --ev->test_clock_waits;
        }
        if (!woken && GetLastError() != ERROR_TIMEOUT) {
            result = OS_WAIT_FAILED;
            break;
        }
    }
    sleeper_leaves(ev);
    ReleaseSRWLockExclusive(&ev->lock);
    return result;
}

struct os_thread {
    HANDLE handle;
    DWORD id;
    os_thread_fn fn;
    void* arg;
    SRWLOCK start_lock;
    CONDITION_VARIABLE start_cond;
    bool running; // under start_lock
};

static DWORD WINAPI thread_trampoline(LPVOID p)
{
    auto* th = static_cast<os_thread*>(p);
    // The thread is running: the system has finished starting it, and the
    // loader has told every library. os_thread_start may return.
    AcquireSRWLockExclusive(&th->start_lock);
    th->running = true;
    ReleaseSRWLockExclusive(&th->start_lock);
    WakeAllConditionVariable(&th->start_cond);
    th->fn(th->arg);
    return 0;
}

// Returns once the thread runs its body, never while the system is still
// starting it: a process that ends right after opening the stack then
// ends no thread half-way through its start (under Wine that race crashed
// the process on its way out).
os_thread_t* os_thread_start(os_thread_fn fn, void* arg)
{
    auto* th = new (std::nothrow) os_thread;
    if (th == nullptr)
        return nullptr;
    th->fn = fn;
    th->arg = arg;
    InitializeSRWLock(&th->start_lock);
    InitializeConditionVariable(&th->start_cond);
    th->running = false;
    th->handle = CreateThread(nullptr, 0, thread_trampoline, th, 0, &th->id);
    if (th->handle == nullptr) {
        delete th;
        return nullptr;
    }
    AcquireSRWLockExclusive(&th->start_lock);
    while (!th->running)
        SleepConditionVariableSRW(&th->start_cond, &th->start_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&th->start_lock);
    return th;
}

void os_thread_join(os_thread_t* th)
{
    if (th == nullptr)
        return;
    WaitForSingleObject(th->handle, INFINITE);
    CloseHandle(th->handle);
    delete th;
}

int os_thread_is_current(const os_thread_t* th) { return th != nullptr && th->id == GetCurrentThreadId(); }

void os_yield(void) { Sleep(0); }
void os_sleep_ms(uint32_t ms) { Sleep(ms); }

uint64_t os_monotonic_ms(void)
{
    process_state* st = shared_state();
    return test_clock_frozen(st) ? test_clock_now(st) : GetTickCount64();
}

void os_get_local_time(os_local_time_t* t)
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    t->wYear = st.wYear;
    t->wMonth = st.wMonth;
    t->wDayOfWeek = st.wDayOfWeek;
    t->wDay = st.wDay;
    t->wHour = st.wHour;
    t->wMinute = st.wMinute;
    t->wSecond = st.wSecond;
    t->wMilliseconds = st.wMilliseconds;
}

void os_debug_output(const char* text) { OutputDebugStringA(text); }

// Who may read the debugger output: an attached debugger, a listener of the
// system's debug-output buffer, or a sink installed in this process (counted
// in the process-wide state, since each DLL has its own copy of this layer).
namespace {
// A listener of the debug-output buffer owns this event. Looking for it is
// a kernel call, so the answer is kept for a tenth of a second.
bool buffer_listener_present()
{
    static volatile LONG64 checked_at = -1000;
    static volatile LONG present = 0;
    const LONG64 now = static_cast<LONG64>(GetTickCount64());
    if (now - checked_at >= 100) {
        HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, L"DBWIN_BUFFER_READY");
        if (ready != nullptr)
            CloseHandle(ready);
        InterlockedExchange(&present, ready != nullptr ? 1 : 0);
        InterlockedExchange64(&checked_at, now);
    }
    return present != 0;
}
}  // namespace

int os_debug_output_listened(void)
{
    if (IsDebuggerPresent())
        return 1;
    if (shared_state()->sink_count > 0)
        return 1;
    return buffer_listener_present() ? 1 : 0;
}

// The debugger output of the process is seen as the exception that
// OutputDebugStringA raises; a vectored handler sees it first.
namespace {
os_debug_sink_fn g_sink_fn = nullptr;
void* g_sink_ctx = nullptr;
PVOID g_sink_handler = nullptr;

LONG CALLBACK debug_output_handler(PEXCEPTION_POINTERS info)
{
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->ExceptionCode != DBG_PRINTEXCEPTION_C || rec->NumberParameters < 2 || g_sink_fn == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    g_sink_fn(g_sink_ctx, reinterpret_cast<const char*>(rec->ExceptionInformation[1]));
    return EXCEPTION_CONTINUE_EXECUTION;
}
}  // namespace

void os_debug_output_set_sink(os_debug_sink_fn fn, void* ctx)
{
    volatile LONG* sinks = &shared_state()->sink_count;
    if (g_sink_handler != nullptr) {
        RemoveVectoredExceptionHandler(g_sink_handler);
        g_sink_handler = nullptr;
        InterlockedDecrement(sinks);
    }
    g_sink_fn = fn;
    g_sink_ctx = ctx;
    if (fn != nullptr) {
        g_sink_handler = AddVectoredExceptionHandler(1, debug_output_handler);
        if (g_sink_handler != nullptr)
            InterlockedIncrement(sinks);
    }
}

// Windows has a listener of its own for the debugger output (a debugger, a
// debug-output viewer); no environment trace.
int os_debug_output_trace_to(const char* text)
{
    (void)text;
    return -1;
}

// Texts of loader notifications bound for a pipe, and the thread that
// writes them. The notification only appends, under a slim lock nobody
// holds for long; the writer does the writing that may block.
namespace {
constexpr size_t kLoaderTextRoom = 64 * 1024;
SRWLOCK g_loader_text_lock = SRWLOCK_INIT;
CONDITION_VARIABLE g_loader_text_ready = CONDITION_VARIABLE_INIT;
char* g_loader_text = nullptr; // kLoaderTextRoom bytes, once the writer exists
size_t g_loader_text_used = 0;
DWORD g_loader_writer_id = 0;

DWORD WINAPI loader_text_writer(LPVOID)
{
    char* batch = static_cast<char*>(VirtualAlloc(nullptr, kLoaderTextRoom, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    for (;;) {
        AcquireSRWLockExclusive(&g_loader_text_lock);
        while (g_loader_text_used == 0)
            SleepConditionVariableSRW(&g_loader_text_ready, &g_loader_text_lock, INFINITE, 0);
        const size_t n = g_loader_text_used;
        if (batch != nullptr)
            std::memcpy(batch, g_loader_text, n);
        g_loader_text_used = 0;
        ReleaseSRWLockExclusive(&g_loader_text_lock);
        if (batch != nullptr) {
            std::fwrite(batch, 1, n, stdout);
            std::fflush(stdout);
        }
    }
}

// Under the lock: the writer is started once, from a notification; it
// runs once the loader releases its lock. The library is pinned first, so
// the writer's code is never unloaded under it.
bool loader_writer_started()
{
    if (g_loader_text != nullptr)
        return true;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&loader_text_writer), &self))
        return false;
    char* room = static_cast<char*>(VirtualAlloc(nullptr, kLoaderTextRoom, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (room == nullptr)
        return false;
    HANDLE th = CreateThread(nullptr, 0, loader_text_writer, nullptr, 0, &g_loader_writer_id);
    if (th == nullptr) {
        VirtualFree(room, 0, MEM_RELEASE);
        return false;
    }
    CloseHandle(th);
    g_loader_text = room;
    return true;
}
}  // namespace

void os_print_from_loader(const char* text)
{
    // The writer's own start says nothing: it is this layer's, not the host's.
    if (g_loader_writer_id != 0 && GetCurrentThreadId() == g_loader_writer_id)
        return;
    const auto out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
    if (GetFileType(out) != FILE_TYPE_PIPE) {
        // A file, a console, or nothing: a write there does not wait for a reader.
        std::fputs(text, stdout);
        std::fflush(stdout);
        return;
    }
    const size_t n = std::strlen(text);
    AcquireSRWLockExclusive(&g_loader_text_lock);
    if (loader_writer_started() && kLoaderTextRoom - g_loader_text_used >= n) {
        std::memcpy(g_loader_text + g_loader_text_used, text, n);
        g_loader_text_used += n;
    }
    ReleaseSRWLockExclusive(&g_loader_text_lock);
    WakeConditionVariable(&g_loader_text_ready);
}

static std::wstring widen(const char* s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    return w;
}

os_library_t* os_library_open(const char* file_name)
{
    if (file_name == nullptr)
        return nullptr;
    return reinterpret_cast<os_library_t*>(LoadLibraryW(widen(file_name).c_str()));
}

os_library_t* os_library_open_beside(const void* anchor, const char* file_name)
{
    HMODULE self = nullptr;
    if (anchor == nullptr || file_name == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(anchor), &self))
        return nullptr;
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return nullptr;
    std::wstring full(path, n);
    const auto slash = full.find_last_of(L"\\/");
    full = (slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1)) + widen(file_name);
    return reinterpret_cast<os_library_t*>(LoadLibraryW(full.c_str()));
}

// The stack's DLLs import one another, so a sibling is found by its name:
// the loader returns the module that is already loaded.
os_library_t* os_library_open_sibling(const void* anchor, const char* file_name)
{
    (void)anchor;
    return os_library_open(file_name);
}

void* os_library_symbol(os_library_t* lib, const char* name)
{
    if (lib == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
}

void os_library_close(os_library_t* lib)
{
    if (lib != nullptr)
        FreeLibrary(reinterpret_cast<HMODULE>(lib));
}

int os_library_pin(const void* anchor)
{
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              static_cast<LPCWSTR>(anchor), &module)
               ? 0
               : -1;
}

// The memory manager is asked about every region the record touches; the
// bytes themselves are not touched, so a guard page is not set off.
int os_is_readable(const void* p, size_t n)
{
    if (p == nullptr)
        return 0;
    if (n == 0)
        return 1;
    const auto first = reinterpret_cast<uintptr_t>(p);
    const uintptr_t last = first + (n - 1);
    if (last < first)
        return 0;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    for (uintptr_t at = first;;) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<LPCVOID>(at), &info, sizeof info) == 0)
            return 0;
        if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0 ||
            (info.Protect & readable) == 0)
            return 0;
        const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (end == 0 || end > last)
            return 1;
        at = end;
    }
}

void* os_test_block_before_unreadable_page(size_t n)
{
    SYSTEM_INFO sys;
    GetSystemInfo(&sys);
    const size_t page = sys.dwPageSize;
    if (n > page)
        return nullptr;
    auto* pages = static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (pages == nullptr)
        return nullptr;
    DWORD old;
    if (!VirtualProtect(pages + page, page, PAGE_NOACCESS, &old)) {
        VirtualFree(pages, 0, MEM_RELEASE);
        return nullptr;
    }
    return pages + page - n;
}

void os_test_block_release(void* block, size_t n)
{
    if (block == nullptr)
        return;
    SYSTEM_INFO sys;
    GetSystemInfo(&sys);
    VirtualFree(static_cast<unsigned char*>(block) + n - sys.dwPageSize, 0, MEM_RELEASE);
}

// A loaded module's handle is its base address; its entry point is named in
// its image header.
int os_test_library_notify(os_library_t* lib, unsigned long reason)
{
    if (lib == nullptr)
        return -1;
    const auto* base = reinterpret_cast<const unsigned char*>(lib);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->OptionalHeader.AddressOfEntryPoint == 0)
        return -1;
    using entry_fn = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    const auto entry = reinterpret_cast<entry_fn>(const_cast<unsigned char*>(base + nt->OptionalHeader.AddressOfEntryPoint));
    return entry(reinterpret_cast<HINSTANCE>(lib), reason, nullptr);
}
