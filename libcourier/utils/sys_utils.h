/* Wall-clock access for libcourier's trace lines. */
#ifndef CXX_SYS_UTILS_H
#define CXX_SYS_UTILS_H

#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The Win32 SYSTEMTIME layout: eight 16-bit words. */
typedef struct _CX_SYSTEMTIME {
    u_int16_t wYear;
    u_int16_t wMonth;
    u_int16_t wDayOfWeek;
    u_int16_t wDay;
    u_int16_t wHour;
    u_int16_t wMinute;
    u_int16_t wSecond;
    u_int16_t wMilliseconds;
} CX_SYSTEMTIME, *LPCX_SYSTEMTIME;

/* The local time with milliseconds. */
ORVEX_EXPORT void CxGetLocalTime(LPCX_SYSTEMTIME lpSystemTime);

#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(sizeof(CX_SYSTEMTIME) == 16, "SYSTEMTIME layout");

#endif
