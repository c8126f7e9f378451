/*
 * Reads the local time through the OS layer and copies it field by field into the caller's
 * structure.
 */
#include "sys_utils.h"

#include "os.h"

void CxGetLocalTime(LPCX_SYSTEMTIME lpSystemTime)
{
    // Null output: return before the clock is read.
    if (lpSystemTime == nullptr)
        return;
    os_local_time_t t;
    os_get_local_time(&t);
    lpSystemTime->wYear = t.wYear;
    lpSystemTime->wMonth = t.wMonth;
    lpSystemTime->wDayOfWeek = t.wDayOfWeek;
    lpSystemTime->wDay = t.wDay;
    lpSystemTime->wHour = t.wHour;
    lpSystemTime->wMinute = t.wMinute;
    lpSystemTime->wSecond = t.wSecond;
    lpSystemTime->wMilliseconds = t.wMilliseconds;
}
