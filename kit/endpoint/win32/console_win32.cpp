#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <stdio.h>

#include "endpoint/report.h"

namespace orvex::tool {

namespace {
void (*g_on_interrupt)() = nullptr;

BOOL WINAPI console_event(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    // Windows runs this on a thread of its own; it ends the program.
    g_on_interrupt();
    return TRUE;
}
} // namespace

void on_interrupt(void (*f)())
{
    g_on_interrupt = f;
    SetConsoleCtrlHandler(console_event, TRUE);
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

double process_cpu_seconds()
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        return -1;
    const auto seconds = [](const FILETIME& t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// Windows keeps no total for ended children.
double children_cpu_seconds() { return -1; }

// Files and links carry bytes: no CR/LF translation.
void set_binary_stdio()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY); // lines end in LF, as scripts that read them expect
}

} // namespace orvex::tool

namespace orvex::tool {

void with_stdout_aside(void (*f)(void*), void* ctx, bool show)
{
    std::fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    const int aside = show ? _fileno(stderr) : _open("NUL", _O_WRONLY | _O_BINARY);
    if (saved >= 0 && aside >= 0)
        _dup2(aside, _fileno(stdout));
    if (!show && aside >= 0)
        _close(aside);
    f(ctx);
    std::fflush(stdout);
    if (saved >= 0) {
        _dup2(saved, _fileno(stdout));
        _close(saved);
    }
}

} // namespace orvex::tool
