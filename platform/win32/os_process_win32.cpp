// Win32 byte streams (a pair of anonymous pipes, one per direction) and
// connected child programs (the child's two pipe ends inherited, their
// handle values passed in its last argument).
#include "os_process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Carries bytes between two ends over anonymous pipes, either within one process or between a
// parent and a child program it starts. make_pipes creates both directions, and stream_of wraps
// one side's two handles for the read, write, shutdown and close calls. For a child, the parent
// puts the far handle values in the last argument, and the child turns that argument back into a
// stream with os_stream_from_argument. The process handle lives apart from the stream, so the
// caller releases each on its own.
struct os_stream {
    HANDLE in;  // read end of the incoming pipe
    HANDLE out; // write end of the outgoing pipe; null after shutdown
};

struct os_process {
    HANDLE process;
};

namespace {

// Both sides must agree on this prefix. Handles 420 and 424 travel as `--orvex-stream=420:424`,
// the child's read end first.
const char kStreamArgument[] = "--orvex-stream=";
// Room for a window of frames in flight, so a writer seldom waits.
const DWORD kPipeBuffer = 64 * 1024;

// Null counts as nothing to close, which lets os_stream_close follow a shutdown that has already
// cleared `out`.
void close_handle(HANDLE h)
{
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

// Takes ownership of both handles even when it fails, so a caller that gets null must not close
// them again.
os_stream_t* stream_of(HANDLE in, HANDLE out)
{
    auto* s = new (std::nothrow) os_stream;
    if (s == nullptr) {
        close_handle(in);
        close_handle(out);
        return nullptr;
    }
    s->in = in;
    s->out = out;
    return s;
}

// Two pipes, one per direction: `near_*` stay here, `far_*` go to the other
// end; only the far ends are inheritable, and only when asked for.
bool make_pipes(bool far_inheritable, HANDLE* near_in, HANDLE* near_out, HANDLE* far_in, HANDLE* far_out)
{
    // TRUE makes all four ends inheritable at creation; the flag is then taken off those that must
    // stay in this process.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE a_read = nullptr, a_write = nullptr, b_read = nullptr, b_write = nullptr;
    if (!CreatePipe(&a_read, &a_write, &sa, kPipeBuffer))
        return false;
    if (!CreatePipe(&b_read, &b_write, &sa, kPipeBuffer)) {
        close_handle(a_read);
        close_handle(a_write);
        return false;
    }
    // a: near -> far; b: far -> near.
    *near_out = a_write;
    *far_in = a_read;
    *far_out = b_write;
    *near_in = b_read;
    // A child that inherited `near_out` would hold a writer of its own incoming pipe, and its
    // reads would never reach end of stream.
    SetHandleInformation(*near_in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(*near_out, HANDLE_FLAG_INHERIT, 0);
    if (!far_inheritable) {
        SetHandleInformation(*far_in, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(*far_out, HANDLE_FLAG_INHERIT, 0);
    }
    return true;
}

std::wstring widen(const std::string& s)
{
    // The length -1 makes the count include the terminator: "abc" gives 4, and dropping the last
    // character below leaves 3. A failed conversion gives an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    if (!w.empty())
        w.pop_back(); // the terminator
    return w;
}

// One argument quoted the way the C runtime splits a command line.
void append_argument(std::wstring& line, const std::wstring& arg)
{
    if (!line.empty())
        line += L' ';
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Backslashes are held back until the next character shows whether they precede a quote, the
    // only place where they need escaping.
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes 1 * 2 + 1 = 3, which the child reads as one
        // backslash and a literal quote.
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // Doubled, so that a trailing backslash does not escape the closing quote.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring program_folder()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut short. The empty folder returned then leaves the
    // bare file name to be used.
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    std::wstring full(path, n);
    const auto slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
}

}  // namespace

int os_stream_pair(os_stream_t** a, os_stream_t** b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    HANDLE a_in, a_out, b_in, b_out;
    if (!make_pipes(false, &a_in, &a_out, &b_in, &b_out))
        return -1;
    *a = stream_of(a_in, a_out);
    *b = stream_of(b_in, b_out);
    // The side that failed has closed its own handles, and os_stream_close accepts null, so
    // closing both covers each case.
    if (*a == nullptr || *b == nullptr) {
        os_stream_close(*a);
        os_stream_close(*b);
        *a = *b = nullptr;
        return -1;
    }
    return 0;
}

// Returns the bytes read, which may be fewer than `n`, 0 at end of stream, or -1 on failure.
long os_stream_read(os_stream_t* s, void* buf, size_t n)
{
    if (s == nullptr || buf == nullptr || n == 0)
        return -1;
    // The cap of 1 GiB keeps the count within both a DWORD and the 32-bit long returned.
    const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD got = 0;
    if (ReadFile(s->in, buf, want, &got, nullptr))
        return static_cast<long>(got);
    // The writing end was closed: end of stream.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

// Blocks until the pipe has taken all `n` bytes. After a failure, part of them may already have
// gone out.
int os_stream_write(os_stream_t* s, const void* buf, size_t n)
{
    if (s == nullptr || s->out == nullptr || (buf == nullptr && n != 0))
        return -1;
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD put = 0;
        if (!WriteFile(s->out, p, chunk, &put, nullptr))
            return -1;
        p += put;
        n -= put;
    }
    return 0;
}

// Ends only the outgoing direction: the peer reads what is left and then gets 0, while reads here
// go on.
void os_stream_shutdown(os_stream_t* s)
{
    if (s == nullptr || s->out == nullptr)
        return;
    CloseHandle(s->out);
    s->out = nullptr;
}

void os_stream_close(os_stream_t* s)
{
    if (s == nullptr)
        return;
    close_handle(s->in);
    close_handle(s->out);
    delete s;
}

// On success the caller owns both the returned process and `*stream`.
os_process_t* os_process_start_connected(const char* file_name, int argc, const char* const* argv,
                                         os_stream_t** stream)
{
    if (file_name == nullptr || stream == nullptr || argc < 0 || (argc > 0 && argv == nullptr))
        return nullptr;
    *stream = nullptr;
    auto* p = new (std::nothrow) os_process{};
    if (p == nullptr)
        return nullptr;
    HANDLE near_in, near_out, far_in, far_out;
    if (!make_pipes(true, &near_in, &near_out, &far_in, &far_out)) {
        delete p;
        return nullptr;
    }

    const std::wstring path = program_folder() + widen(file_name);
    std::wstring line;
    append_argument(line, path);
    for (int i = 0; i < argc; ++i)
        append_argument(line, widen(argv[i]));
    // Inherited handles keep their values in the child.
    append_argument(line, widen(std::string(kStreamArgument) +
                                std::to_string(reinterpret_cast<uintptr_t>(far_in)) + ":" +
                                std::to_string(reinterpret_cast<uintptr_t>(far_out))));

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // The command line is passed as a writable buffer because CreateProcessW may modify it. The
    // TRUE lets the child inherit the far ends.
    const BOOL started = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &si, &pi);
    // The child holds its own copies of its ends now.
    close_handle(far_in);
    // While this process held `far_out`, its own reads would not see end of stream after the child
    // ended.
    close_handle(far_out);
    if (!started) {
        close_handle(near_in);
        close_handle(near_out);
        delete p;
        return nullptr;
    }
    CloseHandle(pi.hThread);
    *stream = stream_of(near_in, near_out);
    // stream_of has already closed the near ends, so only the child and its process handle are
    // left to deal with.
    if (*stream == nullptr) {
        TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hProcess);
        delete p;
        return nullptr;
    }
    p->process = pi.hProcess;
    return p;
}

os_stream_t* os_stream_from_argument(const char* arg)
{
    const size_t prefix = sizeof(kStreamArgument) - 1;
    if (arg == nullptr || std::strncmp(arg, kStreamArgument, prefix) != 0)
        return nullptr;
    char* end = nullptr;
    const unsigned long long in = std::strtoull(arg + prefix, &end, 10);
    // Digits must stand before the colon, and after it up to the end of the text; anything else is
    // refused.
    if (end == arg + prefix || *end != ':')
        return nullptr;
    const char* second = end + 1;
    const unsigned long long out = std::strtoull(second, &end, 10);
    if (end == second || *end != '\0')
        return nullptr;
    HANDLE hin = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in));
    HANDLE hout = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(out));
    DWORD flags = 0;
    // The flags are not used; the calls show whether both values name open handles in this
    // process.
    if (!GetHandleInformation(hin, &flags) || !GetHandleInformation(hout, &flags))
        return nullptr;
    // Children of this program must not inherit them.
    SetHandleInformation(hin, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hout, HANDLE_FLAG_INHERIT, 0);
    return stream_of(hin, hout);
}

// A timeout of 0 only polls, and 0xFFFFFFFF waits without limit. `exit_code` is written only when
// the process has ended.
int os_process_wait(os_process_t* p, uint32_t timeout_ms, int* exit_code)
{
    if (p == nullptr)
        return OS_WAIT_FAILED;
    switch (WaitForSingleObject(p->process, timeout_ms)) {
    case WAIT_OBJECT_0: {
        DWORD code = 0;
        if (!GetExitCodeProcess(p->process, &code))
            return OS_WAIT_FAILED;
        if (exit_code != nullptr)
            *exit_code = static_cast<int>(code);
        return OS_WAIT_SIGNALED;
    }
    case WAIT_TIMEOUT:
        return OS_WAIT_TIMEOUT;
    default:
        return OS_WAIT_FAILED;
    }
}

// The child ends with exit code 1. Termination may still be under way on return, and the handle
// still needs os_process_release.
void os_process_kill(os_process_t* p)
{
    if (p != nullptr)
        TerminateProcess(p->process, 1);
}

// Closing the handle does not end a child that is still running.
void os_process_release(os_process_t* p)
{
    if (p == nullptr)
        return;
    CloseHandle(p->process);
    delete p;
}

// One WriteFile for the whole text, past the C runtime, which writes a
// text-mode stream in pieces; the bytes go out as they are (no \r added).
int os_write_stderr(const char* text)
{
    if (text == nullptr)
        return -1;
    const HANDLE out = GetStdHandle(STD_ERROR_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return -1;
    size_t left = std::strlen(text);
    while (left > 0) {
        const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        // A write that takes nothing counts as a failure, since `left` would never shrink and the
        // loop would not end.
        if (!WriteFile(out, text, want, &written, nullptr) || written == 0)
            return -1;
        text += written;
        left -= written;
    }
    return 0;
}
