/* Pieces of trace lines that several layers print alike. For C and C++.
 *
 * The text of a trace line is part of what the stack shows a listener, so
 * these helpers reproduce the fields exactly as the lines always had them
 * and cost nothing when the line is not output. */
#ifndef TRACE_FIELDS_H
#define TRACE_FIELDS_H

#include "orvex_types.h"
#include "os.h"

/* A six-byte device address as "a1:b2:c3:d4:e5:f6" (lower-case hex, no
 * padding): splice TRACE_MAC_FMT into the format and pass
 * TRACE_MAC_ARGS(bytes) where its six arguments go. */
#define TRACE_MAC_FMT "%x:%x:%x:%x:%x:%x"
#define TRACE_MAC_ARGS(mac) (mac)[0], (mac)[1], (mac)[2], (mac)[3], (mac)[4], (mac)[5]

/* An OS-layer wait result as the Win32 wait reports it (WAIT_OBJECT_0,
 * WAIT_TIMEOUT, WAIT_FAILED), which the trace lines print. */
#define TRACE_WAIT_OBJECT_0 0x000u
#define TRACE_WAIT_TIMEOUT 0x102u
#define TRACE_WAIT_FAILED 0xFFFFFFFFu

static inline u_int32_t trace_wait_code(int os_wait_result)
{
    return os_wait_result == OS_WAIT_SIGNALED  ? TRACE_WAIT_OBJECT_0
           : os_wait_result == OS_WAIT_TIMEOUT ? TRACE_WAIT_TIMEOUT
                                               : TRACE_WAIT_FAILED;
}

#endif
