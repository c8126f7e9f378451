// Win32 implementation of the OS layer: thin calls to the kernel. It is
// compiled into each DLL; nothing here is exported.
#include "os.h"
#include "os_events.h"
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
namespace {
struct process_state {
    volatile LONG sink_count; // debugger-output sinks installed
    os_clock_state clock;     // the test clock and every event of the process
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
            void* room = VirtualAlloc(nullptr, sizeof(process_state), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
            if (room != nullptr) {
                found = new (room) process_state{};
            } else {
                static process_state alone = {}; // this module on its own
                found = &alone;
            }
            os_backend::lock_init(&found->clock.lock);
        }
        g_state = found;
        return found;
    }();
    return state;
}

// Every module finds the state as it starts, while the loader (or, for a
// program, its start-up before main) runs one module at a time.
[[maybe_unused]] process_state* const g_state_at_start = shared_state();

}  // namespace

// The events and the test clock are in events/os_events.cpp; the clock's
// state is the process's, shared by every module.
os_clock_state* os_clock_state_of_process() { return &shared_state()->clock; }

// The calls the events make of the kernel.
namespace os_backend {
static_assert(sizeof(lock::srw) == sizeof(SRWLOCK) && sizeof(sleepers::cond) == sizeof(CONDITION_VARIABLE));
static PSRWLOCK srw_of(lock* l) { return reinterpret_cast<PSRWLOCK>(&l->srw); }
static PCONDITION_VARIABLE cond_of(sleepers* s) { return reinterpret_cast<PCONDITION_VARIABLE>(&s->cond); }

bool lock_init(lock* l)
{
    InitializeSRWLock(srw_of(l));
    return true;
}
void lock_destroy(lock*) {}
void lock_enter(lock* l) { AcquireSRWLockExclusive(srw_of(l)); }
void lock_leave(lock* l) { ReleaseSRWLockExclusive(srw_of(l)); }

void sleepers_init(sleepers* s) { InitializeConditionVariable(cond_of(s)); }
void wake(sleepers* s, bool all)
{
    if (all)
        WakeAllConditionVariable(cond_of(s));
    else
        WakeConditionVariable(cond_of(s));
}

deadline deadline_after(uint32_t ms) { return GetTickCount64() + ms; }
uint64_t ms_until(const deadline& d)
{
    const uint64_t now = GetTickCount64();
    return d > now ? d - now : 0;
}

// A slice whose time ran out before the tick count reaches the deadline
// counts as a wake-up: the caller looks again and sleeps the rest.
slept sleep(sleepers* s, lock* l, const deadline* d)
{
    DWORD slice = INFINITE;
    if (d != nullptr) {
        const uint64_t now = GetTickCount64();
        if (now >= *d)
            return slept::timed_out;
        slice = static_cast<DWORD>(*d - now < 0xFFFFFFFEu ? *d - now : 0xFFFFFFFEu);
    }
    if (SleepConditionVariableSRW(cond_of(s), srw_of(l), slice, 0))
        return slept::woken;
    return GetLastError() == ERROR_TIMEOUT ? slept::woken : slept::failed;
}

uint64_t real_monotonic_ms() { return GetTickCount64(); }
}  // namespace os_backend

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
