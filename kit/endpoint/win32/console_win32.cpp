/*
 * Supplies the Windows side of the tool: interrupts, CPU time, byte-exact standard streams, and
 * Unicode arguments and file names. on_interrupt stores a callback that console_event later runs
 * on a system thread. Arguments come from the wide command line and are kept as UTF-8, while
 * open_file goes through the wide C library call.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <stdio.h>
#include <shellapi.h>
#include <cstring>

#include "endpoint/files.h"
#include "endpoint/report.h"

namespace orvex::tool {

namespace {
void (*g_on_interrupt)() = nullptr;

BOOL WINAPI console_event(DWORD type)
{
    // FALSE passes other events, such as logoff, on to the next handler.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    // Windows runs this on a thread of its own; it ends the program.
    g_on_interrupt();
    return TRUE;
}
} // namespace

void on_interrupt(void (*f)())
{
    // Stored before the handler is registered, so an early event finds it set.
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
        // FILETIME counts units of 100 ns: 15,625,000 is 1.5625 s. The cast must precede the
        // shift, which would not fit 32 bits.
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
    // Text buffered earlier must leave before the descriptor changes.
    std::fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    const int aside = show ? _fileno(stderr) : _open("NUL", _O_WRONLY | _O_BINARY);
    // Redirects only if the original could be saved for restoring.
    if (saved >= 0 && aside >= 0)
        _dup2(aside, _fileno(stdout));
    // _dup2 made its own copy; with `show`, `aside` is stderr itself and stays open.
    if (!show && aside >= 0)
        _close(aside);
    f(ctx);
    // Pushes out what `f` printed while stdout still points aside; later it would land among the
    // results.
    std::fflush(stdout);
    if (saved >= 0) {
        _dup2(saved, _fileno(stdout));
        _close(saved);
    }
}

} // namespace orvex::tool

namespace orvex::tool {

namespace {

std::string to_utf8(const wchar_t* text)
{
    // The length includes the final zero: "é" gives 3, for a string of 2 bytes. 0 means failure, 1
    // an empty text.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
    return s;
}

} // namespace

std::FILE* open_file(const std::string& name, const char* mode)
{
    const std::wstring wide_mode(mode, mode + std::strlen(mode));
    return _wfopen(file_path(name).c_str(), wide_mode.c_str());
}

utf8_arguments::utf8_arguments(int argc, char** argv)
{
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide != nullptr && n == argc) {
        for (int i = 0; i < n; ++i)
            text_.push_back(to_utf8(wide[i]));
        // Pointers are taken once text_ is complete, since its growth moves the strings and short
        // ones hold their characters inside.
        for (std::string& s : text_)
            pointers_.push_back(s.data());
    } else {
        pointers_.assign(argv, argv + argc);
    }
    LocalFree(wide);
    pointers_.push_back(nullptr);
}

} // namespace orvex::tool
