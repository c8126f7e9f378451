// Win32 implementation of the OS layer: thin calls to the kernel. It is
// compiled into each DLL; nothing here is exported.
#include "os.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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

os_event_t* os_event_create(int manual_reset, int initially_set)
{
    return reinterpret_cast<os_event_t*>(CreateEventW(nullptr, manual_reset ? TRUE : FALSE,
                                                      initially_set ? TRUE : FALSE, nullptr));
}

void os_event_delete(os_event_t* ev)
{
    if (ev != nullptr)
        CloseHandle(reinterpret_cast<HANDLE>(ev));
}

int os_event_set(os_event_t* ev) { return ev != nullptr && SetEvent(reinterpret_cast<HANDLE>(ev)) ? 1 : 0; }
int os_event_reset(os_event_t* ev) { return ev != nullptr && ResetEvent(reinterpret_cast<HANDLE>(ev)) ? 1 : 0; }

int os_event_wait(os_event_t* ev, uint32_t timeout_ms)
{
    if (ev == nullptr)
        return OS_WAIT_FAILED;
    switch (WaitForSingleObject(reinterpret_cast<HANDLE>(ev), timeout_ms)) {
    case WAIT_OBJECT_0:
        return OS_WAIT_SIGNALED;
    case WAIT_TIMEOUT:
        return OS_WAIT_TIMEOUT;
    default:
        return OS_WAIT_FAILED;
    }
}

struct os_thread {
    HANDLE handle;
    DWORD id;
    os_thread_fn fn;
    void* arg;
};

static DWORD WINAPI thread_trampoline(LPVOID p)
{
    auto* th = static_cast<os_thread*>(p);
    th->fn(th->arg);
    return 0;
}

os_thread_t* os_thread_start(os_thread_fn fn, void* arg)
{
    auto* th = new (std::nothrow) os_thread;
    if (th == nullptr)
        return nullptr;
    th->fn = fn;
    th->arg = arg;
    th->handle = CreateThread(nullptr, 0, thread_trampoline, th, 0, &th->id);
    if (th->handle == nullptr) {
        delete th;
        return nullptr;
    }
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

uint64_t os_monotonic_ms(void) { return GetTickCount64(); }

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
// system's debug-output buffer, or a sink installed in this process. Each
// DLL carries its own copy of this layer, so the sinks are counted in a
// word that every module of the process maps by the same name.
namespace {
volatile LONG* process_sink_count()
{
    static volatile LONG* const word = [] {
        wchar_t name[64];
        wsprintfW(name, L"Local\\orvex-debug-sinks-%lu", GetCurrentProcessId());
        HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name);
        if (mapping == nullptr)
            return static_cast<volatile LONG*>(nullptr);
        // Kept mapped for the life of the process.
        return static_cast<volatile LONG*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
    }();
    return word;
}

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
    volatile LONG* sinks = process_sink_count();
    if (sinks == nullptr || *sinks > 0)  // unknown counts as listened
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
    volatile LONG* sinks = process_sink_count();
    if (g_sink_handler != nullptr) {
        RemoveVectoredExceptionHandler(g_sink_handler);
        g_sink_handler = nullptr;
        if (sinks != nullptr)
            InterlockedDecrement(sinks);
    }
    g_sink_fn = fn;
    g_sink_ctx = ctx;
    if (fn != nullptr) {
        g_sink_handler = AddVectoredExceptionHandler(1, debug_output_handler);
        if (g_sink_handler != nullptr && sinks != nullptr)
            InterlockedIncrement(sinks);
    }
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

int os_is_readable(const void* p, size_t n)
{
    (void)n;
    return p != nullptr;
}
