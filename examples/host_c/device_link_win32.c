/* The example's transport on Windows: two anonymous pipes, the device
 * program started with CreateProcess inheriting its ends, a reader thread. */
#include "device_link.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Two one-way pipes stand in for one duplex stream, so each direction has its own handle and can
   end separately. _out also changes after start: shutdown sets it to NULL under _write_lock, which
   device_link_start must have initialised first. */
static HANDLE _in = NULL;  /* device -> this program */
static HANDLE _out = NULL; /* this program -> device */
static HANDLE _process = NULL;
static CRITICAL_SECTION _write_lock;
static device_link_receive_fn _on_receive;

/* Appends one argument to a command line, quoted. */
static int append_argument(char* line, size_t cap, const char* arg)
{
    size_t at = strlen(line);
    /* Worst case, checked before the line is touched: every character is a quote and doubles, plus
       a space, two quotes and the terminator. An argument of 3 characters reserves 10 bytes. */
    if (at + strlen(arg) * 2 + 4 >= cap)
        return 0;
    if (at > 0)
        line[at++] = ' ';
    line[at++] = '"';
    for (const char* c = arg; *c != '\0'; ++c) {
        if (*c == '"')
            line[at++] = '\\';
        line[at++] = *c;
    }
    line[at++] = '"';
    line[at] = '\0';
    return 1;
}

int device_link_start(int argc, char** argv)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE far_in, far_out;
    if (argc < 1 || !CreatePipe(&far_in, &_out, &inherit, 0))
        return 0;
    if (!CreatePipe(&_in, &far_out, &inherit, 0))
        return 0;
    /* Only the device's ends are inherited. */
    SetHandleInformation(_in, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(_out, HANDLE_FLAG_INHERIT, 0);
    InitializeCriticalSection(&_write_lock);

    static char line[32768];
    char stream_arg[64];
    snprintf(stream_arg, sizeof stream_arg, "--orvex-stream=%lu:%lu", (unsigned long)(ULONG_PTR)far_in,
             (unsigned long)(ULONG_PTR)far_out);
    line[0] = '\0';
    for (int i = 0; i < argc; ++i)
        if (!append_argument(line, sizeof line, argv[i]))
            return 0;
    if (!append_argument(line, sizeof line, stream_arg))
        return 0;

    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    /* No application name: the first word of the line is looked for as the
     * command prompt does (this program's folder, the current one, the
     * system's, PATH; ".exe" added if it has no extension). */
    const BOOL started = CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    const DWORD error = GetLastError();
    CloseHandle(far_in);
    CloseHandle(far_out);
    if (!started) {
        char text[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, text, sizeof text,
                       NULL);
        text[strcspn(text, "\r\n")] = '\0';
        fprintf(stderr, "device_link: cannot start %s: error %lu: %s\n", argv[0], (unsigned long)error, text);
        return 0;
    }
    CloseHandle(pi.hThread);
    _process = pi.hProcess;
    return 1;
}

static DWORD WINAPI reader(LPVOID unused)
{
    (void)unused;
    static unsigned char buf[4096];
    DWORD n = 0;
    /* ReadFile fails once the last writer of the pipe has closed, which ends the thread. */
    while (ReadFile(_in, buf, sizeof buf, &n, NULL) && n > 0)
        _on_receive(buf, n);
    return 0;
}

int device_link_read(device_link_receive_fn on_receive)
{
    _on_receive = on_receive;
    HANDLE thread = CreateThread(NULL, 0, reader, NULL, 0, NULL);
    if (thread == NULL)
        return 0;
    /* Gives up only the handle; the thread runs on. */
    CloseHandle(thread);
    return 1;
}

int device_link_write(const void* buf, unsigned int nbytes)
{
    const char* p = buf;
    int result = 0;
    EnterCriticalSection(&_write_lock);
    while (nbytes > 0) {
        DWORD put = 0;
        /* Tested under the lock, so a write that comes after shutdown returns -1 instead of using
           a closed handle. */
        if (_out == NULL || !WriteFile(_out, p, nbytes, &put, NULL)) {
            result = -1;
            break;
        }
        p += put;
        nbytes -= put;
    }
    LeaveCriticalSection(&_write_lock);
    return result;
}

void device_link_shutdown(void)
{
    EnterCriticalSection(&_write_lock);
    /* Closing the only write handle is what signals the end of the stream; _in stays open for the
       device's remaining output. */
    CloseHandle(_out);
    _out = NULL;
    LeaveCriticalSection(&_write_lock);
}

int device_link_wait(unsigned int timeout_ms, int* exit_code)
{
    DWORD code = 0;
    if (WaitForSingleObject(_process, timeout_ms) == WAIT_OBJECT_0 && GetExitCodeProcess(_process, &code)) {
        *exit_code = (int)code;
        return 1;
    }
    /* Reached on a timeout or a failed query; the caller gets -1, not the 1 given here. */
    TerminateProcess(_process, 1);
    *exit_code = -1;
    return 0;
}

void device_link_sleep_ms(unsigned int ms) { Sleep(ms); }
