// POSIX implementation of the OS layer, with the semantics of the Win32
// kernel services the stack was designed on. Events sleep on a Linux futex.
#include "os.h"
#include "os_events.h"
#include "os_test_hooks.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

struct os_critical_section {
    pthread_mutex_t mutex;
};

os_critical_section_t* os_cs_create(void)
{
    auto* cs = new (std::nothrow) os_critical_section;
    if (cs == nullptr)
        return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete cs;
        return nullptr;
    }
    return cs;
}

void os_cs_delete(os_critical_section_t* cs)
{
    if (cs == nullptr)
        return;
    pthread_mutex_destroy(&cs->mutex);
    delete cs;
}

void os_cs_enter(os_critical_section_t* cs) { pthread_mutex_lock(&cs->mutex); }
void os_cs_leave(os_critical_section_t* cs) { pthread_mutex_unlock(&cs->mutex); }

// The events and the test clock are in events/os_events.cpp; here are
// only the calls they make of the kernel.
namespace os_backend {
bool lock_init(lock* l) { return pthread_mutex_init(&l->mutex, nullptr) == 0; }
void lock_destroy(lock* l) { pthread_mutex_destroy(&l->mutex); }
void lock_enter(lock* l) { pthread_mutex_lock(&l->mutex); }
void lock_leave(lock* l) { pthread_mutex_unlock(&l->mutex); }

void sleepers_init(sleepers* s) { s->wakes.store(0); }

// A sleeper that read the word before this change does not go to sleep on it.
void wake(sleepers* s, bool all)
{
    s->wakes.fetch_add(1);
    syscall(SYS_futex, &s->wakes, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

slept sleep(sleepers* s, lock* l, const deadline* d)
{
    // Read under the lock: a waker that comes after the caller's last look
    // changes the word before it wakes, so the futex does not sleep.
    const uint32_t seen = s->wakes.load();
    pthread_mutex_unlock(&l->mutex);
    const long rc = syscall(SYS_futex, &s->wakes, FUTEX_WAIT_BITSET_PRIVATE, seen, d, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int error = rc == 0 ? 0 : errno;
    pthread_mutex_lock(&l->mutex);
    if (error == 0 || error == EAGAIN || error == EINTR)
        return slept::woken;
    return error == ETIMEDOUT ? slept::timed_out : slept::failed;
}

uint64_t real_monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000L);
}

deadline deadline_after(uint32_t ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

uint64_t ms_until(const deadline& d)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = (static_cast<int64_t>(d.tv_sec) - now.tv_sec) * 1000000000LL + (d.tv_nsec - now.tv_nsec);
    return ns <= 0 ? 0 : static_cast<uint64_t>((ns + 999999) / 1000000);
}
}  // namespace os_backend

// One clock per process: this library is one per process.
os_clock_state* os_clock_state_of_process()
{
    static os_clock_state state = {{PTHREAD_MUTEX_INITIALIZER}, nullptr, {false}, {0}, {0}};
    return &state;
}

struct os_thread {
    pthread_t handle;
    os_thread_fn fn;
    void* arg;
};

static void* thread_trampoline(void* p)
{
    auto* th = static_cast<os_thread*>(p);
    th->fn(th->arg);
    return nullptr;
}

os_thread_t* os_thread_start(os_thread_fn fn, void* arg)
{
    auto* th = new (std::nothrow) os_thread;
    if (th == nullptr)
        return nullptr;
    th->fn = fn;
    th->arg = arg;
    if (pthread_create(&th->handle, nullptr, thread_trampoline, th) != 0) {
        delete th;
        return nullptr;
    }
    return th;
}

void os_thread_join(os_thread_t* th)
{
    if (th == nullptr)
        return;
    pthread_join(th->handle, nullptr);
    delete th;
}

int os_thread_is_current(const os_thread_t* th)
{
    return th != nullptr && pthread_equal(th->handle, pthread_self());
}

void os_yield(void) { sched_yield(); }

void os_sleep_ms(uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void os_get_local_time(os_local_time_t* t)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    t->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    t->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    t->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    t->wDay = static_cast<uint16_t>(local.tm_mday);
    t->wHour = static_cast<uint16_t>(local.tm_hour);
    t->wMinute = static_cast<uint16_t>(local.tm_min);
    t->wSecond = static_cast<uint16_t>(local.tm_sec);
    t->wMilliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
}

// The process-wide debugger-output sink. Writers hold the read side while
// they call it, so a sink is never replaced or removed under a writer; with
// no sink installed and no trace named, a writer only reads one flag.
namespace {
pthread_rwlock_t g_sink_lock = PTHREAD_RWLOCK_INITIALIZER;
os_debug_sink_fn g_sink_fn = nullptr;
void* g_sink_ctx = nullptr;
std::atomic<bool> g_sink_installed{false};

// The trace that ORVEX_TRACE names: a file descriptor and the lowest
// priority shown. It is set before anything runs and changed only by
// os_debug_output_trace_to, under the sink lock.
int g_trace_fd = -1;
bool g_trace_owns_fd = false;
int g_trace_level = 1;
std::atomic<bool> g_trace_on{false};

bool anyone_listens()
{
    return g_sink_installed.load(std::memory_order_acquire) || g_trace_on.load(std::memory_order_acquire);
}

// The priority of one of the stack's lines, from its letter: after the
// 12-character time stamp and a space in libcourier's lines, first in
// libportal's. Other text counts as the highest priority, so it is shown.
int line_priority(const char* text)
{
    static const char letters[] = "-VDIWEF";
    const size_t n = std::strlen(text);
    const char* letter = text;
    if (n > 13 && text[0] >= '0' && text[0] <= '9' && text[2] == ':' && text[12] == ' ')
        letter = text + 13;
    if (n > 0 && letter[0] != '\0' && letter[1] == ' ')
        for (int prio = 0; prio < 7; ++prio)
            if (letters[prio] == letter[0])
                return prio;
    return 7;
}

void trace_write(const char* text)
{
    if (line_priority(text) < g_trace_level)
        return;
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(g_trace_fd, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void trace_close()
{
    g_trace_on.store(false, std::memory_order_release);
    if (g_trace_owns_fd && g_trace_fd >= 0)
        close(g_trace_fd);
    g_trace_fd = -1;
    g_trace_owns_fd = false;
}
}  // namespace

void os_debug_output(const char* text)
{
    if (text == nullptr || !anyone_listens())
        return;
    pthread_rwlock_rdlock(&g_sink_lock);
    if (g_sink_fn != nullptr)
        g_sink_fn(g_sink_ctx, text);
    if (g_trace_fd >= 0)
        trace_write(text);
    pthread_rwlock_unlock(&g_sink_lock);
}

int os_debug_output_listened(void) { return anyone_listens() ? 1 : 0; }

void os_debug_output_set_sink(os_debug_sink_fn fn, void* ctx)
{
    pthread_rwlock_wrlock(&g_sink_lock);
    g_sink_fn = fn;
    g_sink_ctx = ctx;
    g_sink_installed.store(fn != nullptr, std::memory_order_release);
    pthread_rwlock_unlock(&g_sink_lock);
}

int os_debug_output_trace_to(const char* text)
{
    pthread_rwlock_wrlock(&g_sink_lock);
    trace_close();
    int result = 0;
    if (text != nullptr && text[0] != '\0') {
        std::string where(text);
        int level = 1;
        const auto colon = where.rfind(':');
        if (colon != std::string::npos && colon + 1 < where.size() &&
            where.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            level = std::atoi(where.c_str() + colon + 1);
            where.resize(colon);
        }
        if (level < 1 || level > 7 || where.empty()) {
            result = -1;
        } else if (where == "stderr") {
            g_trace_fd = STDERR_FILENO;
        } else {
            g_trace_fd = open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            g_trace_owns_fd = g_trace_fd >= 0;
            if (g_trace_fd < 0)
                result = -1;
        }
        g_trace_level = level;
        g_trace_on.store(g_trace_fd >= 0, std::memory_order_release);
    }
    pthread_rwlock_unlock(&g_sink_lock);
    return result;
}

// Read once, when the library is loaded (before any of the stack's code
// runs). A value that names nothing usable is said once on standard error.
__attribute__((constructor)) static void trace_from_environment()
{
    const char* text = getenv("ORVEX_TRACE");
    if (text != nullptr && text[0] != '\0' && os_debug_output_trace_to(text) != 0) {
        const std::string line = std::string("ORVEX_TRACE: cannot trace to \"") + text + "\" (expected stderr or a " +
                                 "file path, optionally followed by :1 to :7)\n";
        ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    }
}

// The library handle is the loader's own handle.
static os_library_t* as_library(void* handle) { return static_cast<os_library_t*>(handle); }

os_library_t* os_library_open(const char* file_name)
{
    if (file_name == nullptr)
        return nullptr;
    return as_library(dlopen(file_name, RTLD_NOW | RTLD_LOCAL));
}

os_library_t* os_library_open_beside(const void* anchor, const char* file_name)
{
    if (file_name == nullptr)
        return nullptr;
    Dl_info info;
    if (anchor == nullptr || dladdr(anchor, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    std::string path(info.dli_fname);
    const auto slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + file_name;
    return as_library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

os_library_t* os_library_open_sibling(const void* anchor, const char* file_name)
{
    return os_library_open_beside(anchor, file_name);
}

void* os_library_symbol(os_library_t* lib, const char* name)
{
    if (lib == nullptr || name == nullptr)
        return nullptr;
    return dlsym(lib, name);
}

void os_library_close(os_library_t* lib)
{
    if (lib != nullptr)
        dlclose(lib);
}

// Loaded again without unloading ever: the reference taken here is never
// given back, and the loader keeps the object for the rest of the process.
int os_library_pin(const void* anchor)
{
    Dl_info info;
    if (anchor == nullptr || dladdr(anchor, &info) == 0 || info.dli_fname == nullptr)
        return -1;
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr ? 0 : -1;
}

// Copies one byte of this process's memory through the kernel, which
// reports an unreadable address as EFAULT instead of faulting. Where the
// sandbox refuses process_vm_readv, a write of the byte to a pipe answers
// the same; the byte is read back at once, so the pipe never fills.
static bool byte_readable(const unsigned char* at)
{
    static std::atomic<bool> vm_read_refused{false};
    if (!vm_read_refused.load(std::memory_order_relaxed)) {
        unsigned char copy;
        iovec local{&copy, 1};
        iovec remote{const_cast<unsigned char*>(at), 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1)
            return true;
        if (errno == EFAULT)
            return false;
        vm_read_refused.store(true, std::memory_order_relaxed);
    }
    static int pipe_ends[2] = {-1, -1};
    static const bool have_pipe = pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) == 0;
    if (!have_pipe)
        return false; // cannot tell: treated as unreadable
    ssize_t written;
    do {
        written = write(pipe_ends[1], at, 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1)
        return false;
    unsigned char drained;
    while (read(pipe_ends[0], &drained, 1) < 0 && errno == EINTR) {
    }
    return true;
}

// Readability is a property of whole pages: one byte of each page the
// record touches is asked for.
int os_is_readable(const void* p, size_t n)
{
    if (p == nullptr)
        return 0;
    if (n == 0)
        return 1;
    const auto first = reinterpret_cast<uintptr_t>(p);
    if (first + (n - 1) < first)
        return 0; // wraps around the address space
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t last = first + (n - 1);
    for (uintptr_t at = first;; at = (at / page + 1) * page) {
        if (!byte_readable(reinterpret_cast<const unsigned char*>(at)))
            return 0;
        if (last / page == at / page)
            return 1;
    }
}

void* os_test_block_before_unreadable_page(size_t n)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (n > page)
        return nullptr;
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return nullptr;
    auto* second = static_cast<unsigned char*>(pages) + page;
    if (mprotect(second, page, PROT_NONE) != 0) {
        munmap(pages, 2 * page);
        return nullptr;
    }
    return second - n;
}

void os_test_block_release(void* block, size_t n)
{
    if (block == nullptr)
        return;
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    munmap(static_cast<unsigned char*>(block) + n - page, 2 * page);
}

int os_test_library_notify(os_library_t* lib, unsigned long reason)
{
    (void)lib;
    (void)reason;
    return -1;
}
