// POSIX byte streams (Unix-domain socket pairs) and connected child
// programs (fork and exec, the child's end passed as an inherited socket).
#include "os_process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

struct os_stream {
    int fd;
};

struct os_process {
    pid_t pid;
    bool reaped;
    int exit_code;
};

namespace {

const char kStreamArgument[] = "--orvex-stream=";

os_stream_t* stream_of(int fd)
{
    auto* s = new (std::nothrow) os_stream;
    if (s == nullptr) {
        close(fd);
        return nullptr;
    }
    s->fd = fd;
    return s;
}

// The folder of the running program, with its trailing slash.
std::string program_folder()
{
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", path.data(), PATH_MAX);
    if (n <= 0)
        return std::string();
    std::string p(path.data(), static_cast<size_t>(n));
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

}  // namespace

int os_stream_pair(os_stream_t** a, os_stream_t** b)
{
    int sv[2];
    if (a == nullptr || b == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    *a = stream_of(sv[0]);
    *b = stream_of(sv[1]);
    if (*a == nullptr || *b == nullptr) {
        os_stream_close(*a);
        os_stream_close(*b);
        *a = *b = nullptr;
        return -1;
    }
    return 0;
}

long os_stream_read(os_stream_t* s, void* buf, size_t n)
{
    if (s == nullptr || buf == nullptr || n == 0)
        return -1;
    for (;;) {
        // Waits in poll, not in read: a reader asleep in a read of a local
        // socket is also woken each time the other end's reads free room for
        // this end's writes, which a wait for input alone ignores.
        pollfd ready = {s->fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        const ssize_t got = read(s->fd, buf, n);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR)
            return -1;
    }
}

int os_stream_write(os_stream_t* s, const void* buf, size_t n)
{
    if (s == nullptr || (buf == nullptr && n != 0))
        return -1;
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL: a peer that is gone is a failed write, not SIGPIPE.
        const ssize_t put = send(s->fd, p, n, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return 0;
}

void os_stream_shutdown(os_stream_t* s)
{
    if (s != nullptr)
        shutdown(s->fd, SHUT_WR);
}

void os_stream_close(os_stream_t* s)
{
    if (s == nullptr)
        return;
    close(s->fd);
    delete s;
}

os_process_t* os_process_start_connected(const char* file_name, int argc, const char* const* argv,
                                         os_stream_t** stream)
{
    if (file_name == nullptr || stream == nullptr || argc < 0 || (argc > 0 && argv == nullptr))
        return nullptr;
    *stream = nullptr;
    // A program that cannot be run is refused here, as on Windows, rather
    // than by a child that ends at once.
    const std::string path = program_folder() + file_name;
    if (access(path.c_str(), X_OK) != 0)
        return nullptr;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;

    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed.
    const std::string stream_arg = kStreamArgument + std::to_string(sv[1]);
    std::vector<char*> args;
    args.push_back(const_cast<char*>(path.c_str()));
    for (int i = 0; i < argc; ++i)
        args.push_back(const_cast<char*>(argv[i]));
    args.push_back(const_cast<char*>(stream_arg.c_str()));
    args.push_back(nullptr);

    auto* p = new (std::nothrow) os_process{};
    if (p == nullptr) {
        close(sv[0]);
        close(sv[1]);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child keeps its end across exec; the parent's end closes.
        // It starts with no signal blocked, whatever the calling thread
        // had blocked (a mask outlives exec).
        fcntl(sv[1], F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        delete p;
        return nullptr;
    }
    *stream = stream_of(sv[0]);
    if (*stream == nullptr) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        delete p;
        return nullptr;
    }
    p->pid = pid;
    return p;
}

os_stream_t* os_stream_from_argument(const char* arg)
{
    const size_t prefix = sizeof(kStreamArgument) - 1;
    if (arg == nullptr || std::strncmp(arg, kStreamArgument, prefix) != 0)
        return nullptr;
    char* end = nullptr;
    const long fd = std::strtol(arg + prefix, &end, 10);
    if (end == arg + prefix || *end != '\0' || fd < 0 || fd > INT_MAX || fcntl(static_cast<int>(fd), F_GETFD) < 0)
        return nullptr;
    // Children of this program must not inherit it.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return stream_of(static_cast<int>(fd));
}

// A child runs on the real clock, whatever a test did to the process's.
static uint64_t real_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000L);
}

int os_process_wait(os_process_t* p, uint32_t timeout_ms, int* exit_code)
{
    if (p == nullptr)
        return OS_WAIT_FAILED;
    // waitpid has no time-out: poll, with a short pause between looks.
    const uint64_t deadline = real_ms() + timeout_ms;
    while (!p->reaped) {
        int status = 0;
        const pid_t r = waitpid(p->pid, &status, WNOHANG);
        if (r == p->pid) {
            p->reaped = true;
            p->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            break;
        }
        if (r < 0 && errno != EINTR)
            return OS_WAIT_FAILED;
        if (timeout_ms != OS_INFINITE && real_ms() >= deadline)
            return OS_WAIT_TIMEOUT;
        os_sleep_ms(5);
    }
    if (exit_code != nullptr)
        *exit_code = p->exit_code;
    return OS_WAIT_SIGNALED;
}

void os_process_kill(os_process_t* p)
{
    if (p != nullptr && !p->reaped)
        kill(p->pid, SIGKILL);
}

void os_process_release(os_process_t* p)
{
    delete p;
}

// A line up to the pipe's atomic size goes out in one write; a longer text
// or a short write goes on where it stopped.
int os_write_stderr(const char* text)
{
    if (text == nullptr)
        return -1;
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        text += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}
