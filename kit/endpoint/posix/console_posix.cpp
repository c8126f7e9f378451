#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "endpoint/files.h"
#include "endpoint/report.h"

namespace orvex::tool {

void on_interrupt(void (*f)())
{
    // No handler: the signals are blocked in this thread, and so in every
    // thread started after it, and one thread of its own takes them with
    // sigwait, where the summary can be said (a handler could say nothing,
    // and a sanitizer may hold one back while a thread blocks in accept).
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return;
    std::thread([f, signals] {
        int which = 0;
        while (sigwait(&signals, &which) != 0) {
        }
        f();
    }).detach();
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
