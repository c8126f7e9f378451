#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "endpoint/files.h"
#include "endpoint/report.h"

namespace orvex::tool {

namespace {
int g_interrupt_pipe[2] = {-1, -1};

void note_interrupt(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_interrupt_pipe[1], &byte, 1);
    errno = saved;
}
} // namespace

void on_interrupt(void (*f)())
{
    // The handler only wakes a thread: the summary is said outside it.
    if (g_interrupt_pipe[0] >= 0 || pipe(g_interrupt_pipe) != 0)
        return;
    fcntl(g_interrupt_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(g_interrupt_pipe[1], F_SETFD, FD_CLOEXEC);
    std::thread([f] {
        char byte;
        while (::read(g_interrupt_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        f();
    }).detach();
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

static double cpu_of(int who)
{
    rusage usage{};
    if (getrusage(who, &usage) != 0)
        return -1;
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds() { return cpu_of(RUSAGE_SELF); }
double children_cpu_seconds() { return cpu_of(RUSAGE_CHILDREN); }

void set_binary_stdio() {}

void with_stdout_aside(void (*f)(void*), void* ctx, bool show)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int aside = show ? STDERR_FILENO : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && aside >= 0)
        dup2(aside, STDOUT_FILENO);
    if (!show && aside >= 0)
        close(aside);
    f(ctx);
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
}

} // namespace orvex::tool

namespace orvex::tool {

std::FILE* open_file(const std::string& name, const char* mode) { return std::fopen(name.c_str(), mode); }

utf8_arguments::utf8_arguments(int argc, char** argv)
{
    pointers_.assign(argv, argv + argc);
    pointers_.push_back(nullptr);
}

} // namespace orvex::tool
