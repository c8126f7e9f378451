/* Byte streams and connected child programs, for host programs and tests
 * (the stack's libraries use none of this). A separate library of the OS
 * layer, orvex_platform_process, so the stack's own does not carry it. */
#ifndef ORVEX_PLATFORM_OS_PROCESS_H
#define ORVEX_PLATFORM_OS_PROCESS_H

#include "os.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A stream is one end of a reliable, ordered, bidirectional byte
 * connection: a socket pair on POSIX, a pair of anonymous pipes on Windows.
 * One thread may read while another writes; writers (and shutdown) must be
 * serialised by the caller. */
typedef struct os_stream os_stream_t;
/* Two connected ends within this process. Returns 0, or -1 on failure. */
OS_API int os_stream_pair(os_stream_t** a, os_stream_t** b);
/* Blocks until at least one byte is available; returns the number read,
 * 0 once the peer has shut down or closed its end, -1 on failure. */
OS_API long os_stream_read(os_stream_t* s, void* buf, size_t n);
/* Writes all n bytes; returns 0, or -1 when the peer is gone. */
OS_API int os_stream_write(os_stream_t* s, const void* buf, size_t n);
/* Ends the sending direction: the peer reads what was written, then end of
 * stream. Reading goes on. Later writes fail. */
OS_API void os_stream_shutdown(os_stream_t* s);
/* Releases the end; no call on it may be in progress or follow. */
OS_API void os_stream_close(os_stream_t* s);

/* A child program connected to this one by a stream. */
typedef struct os_process os_process_t;
/* Starts `file_name` (the platform's file name) from the folder of the
 * running program with the `argc` arguments `argv` plus one last argument
 * that names the child's end of a new stream; *stream receives this
 * program's end. Null on failure. */
OS_API os_process_t* os_process_start_connected(const char* file_name, int argc, const char* const* argv,
                                                os_stream_t** stream);
/* In the child: the stream named by that argument, or null if `arg` is not
 * such an argument. */
OS_API os_stream_t* os_stream_from_argument(const char* arg);
/* Waits at most timeout_ms for the child to end. OS_WAIT_SIGNALED with its
 * exit code in *exit_code, OS_WAIT_TIMEOUT, or OS_WAIT_FAILED. */
OS_API int os_process_wait(os_process_t* p, uint32_t timeout_ms, int* exit_code);
/* Ends the child at once (failure paths only). */
OS_API void os_process_kill(os_process_t* p);
/* Releases the record; the child, if still running, is not affected. */
OS_API void os_process_release(os_process_t* p);

/* Writes text to standard error in one write of the system, so that lines
 * that threads or programs sharing it write at the same time arrive whole:
 * the C runtime may hand one fputs to the system in pieces, and another
 * program's lines then cut into them. For debugger-output sinks that print
 * each line. Returns 0, or -1 when standard error takes no more. */
OS_API int os_write_stderr(const char* text);

#ifdef __cplusplus
}
#endif

#endif
