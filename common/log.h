/* The trace facility: printf-style messages with a priority and a short
 * tag, filtered by a threshold and written as whole lines to the debugger
 * output. libcourier and libportal each carry a copy with its own threshold;
 * libcourier's lines start with the local time, libportal's do not. */
#ifndef CXX_UTILS_LOG_H
#define CXX_UTILS_LOG_H

#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum _LOG_PRIORITY {
    CXX_LOG_DEFAULT = 0,
    CXX_LOG_VERBOSE = 1,
    CXX_LOG_DEBUG = 2,
    CXX_LOG_INFO = 3,
    CXX_LOG_WARN = 4,
    CXX_LOG_ERROR = 5,
    CXX_LOG_FATAL = 6,
    CXX_LOG_SILENT = 7
};

/* Every trace line of the layers starts with "[%s] " filled with the name
 * of the function the line belongs to. Where such a line is written by a
 * helper split out of that function (the receive and transmit loops, the
 * physical search), the name is spelled out instead of __func__: the text
 * is what a listener reads and matches, and it must not change when code
 * moves. */

/* Formats one message (cut at 1023 characters) and writes it. Returns the
 * characters written, 0 when nothing was output. */
ORVEX_EXPORT int __cxx_utils_log_print(int prio, const char* tag, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Writes one already formatted message as a line. */
ORVEX_EXPORT int __cxx_utils_log_write(int prio, const char* tag, const char* text);
/* Hex dump of cbLength bytes at CXX_LOG_DEBUG: a header line, then 16 bytes a line. */
ORVEX_EXPORT void CxLogDumpBuffer(const char* tag, const char* text, const void* pvBuffer, unsigned int cbLength);
/* Sets this library's threshold: 0 is taken as 1, 1-7 is kept, anything else is ignored. */
ORVEX_EXPORT void CxSetLogPriority(int prio);

/* Internal to each library. */
int IsLogOutputAvaible(const char* tag, int prio);
const char* CxGetLogPriorityDesc(int prio);

#ifdef __cplusplus
}
#endif

#endif
