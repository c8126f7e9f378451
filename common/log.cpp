// The trace facility, compiled into libcourier and into libportal (see
// orvex_add_logging). CXX_LOG_WITH_LOCAL_TIME, set per library, decides
// whether lines start with the local time (libcourier) or not (libportal);
// each library's threshold is its own because each holds its own copy.
#include "log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log_format.h"
#include "os.h"
#include "shared_word.h"

#ifndef CXX_LOG_WITH_LOCAL_TIME
#error "the library compiling the trace facility sets CXX_LOG_WITH_LOCAL_TIME"
#endif

// Read by every thread that logs while a set command may change it: a
// shared word, so a change takes effect for the lines after it.
static int __g_log_prio = CXX_LOG_VERBOSE;

static const char* const PriorityDesc[7] = {"-", "V", "D", "I", "W", "E", "F"};

int IsLogOutputAvaible(const char* tag, int prio)
{
    (void)tag;
    return prio >= ORVEX_WORD_LOAD(__g_log_prio) ? 1 : 0;
}

const char* CxGetLogPriorityDesc(int prio)
{
    return (prio >= CXX_LOG_VERBOSE && prio <= CXX_LOG_FATAL) ? PriorityDesc[prio] : PriorityDesc[0];
}

void CxSetLogPriority(int prio)
{
    if (prio == CXX_LOG_DEFAULT)
        prio = CXX_LOG_VERBOSE;
    if (prio >= CXX_LOG_VERBOSE && prio <= CXX_LOG_SILENT)
        ORVEX_WORD_STORE(__g_log_prio, prio);
}

// Below the threshold, or with nobody listening, a line costs no formatting.
static bool log_wanted(const char* tag, int prio)
{
    return IsLogOutputAvaible(tag, prio) && os_debug_output_listened();
}

int __cxx_utils_log_write(int prio, const char* tag, const char* text)
{
    if (!log_wanted(tag, prio))
        return 0;
    if (tag == nullptr)
        tag = "";
    if (text == nullptr)
        text = "";
    const char* letter = CxGetLogPriorityDesc(prio);

#if CXX_LOG_WITH_LOCAL_TIME
    os_local_time_t now;
    os_get_local_time(&now);
    char stamp[cxx_log::kTimeSize];
    cxx_log::format_time(stamp, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
#define CXX_LOG_LINE(buf, size) std::snprintf(buf, size, "%s %s %-8s: %s\n", stamp, letter, tag, text)
#else
#define CXX_LOG_LINE(buf, size) std::snprintf(buf, size, "%s %-8s: %s\n", letter, tag, text)
#endif

    const int length = CXX_LOG_LINE(nullptr, 0);
    if (length < 0)
        return 0;
    const size_t needed = static_cast<size_t>(length) + 1;
    char stack_line[cxx_log::kLineStackSize] = {};
    char* line = stack_line;
    if (needed > sizeof stack_line) {
        line = static_cast<char*>(std::malloc(needed));
        if (line == nullptr)
            return 0;
    }
    const int written = CXX_LOG_LINE(line, needed);
#undef CXX_LOG_LINE
    os_debug_output(line);
    if (line != stack_line)
        std::free(line);
    return written;
}

int __cxx_utils_log_print(int prio, const char* tag, const char* fmt, ...)
{
    if (!log_wanted(tag, prio) || fmt == nullptr)
        return 0;
    char message[cxx_log::kMessageSize];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (n < 0)
        return 0;
    return __cxx_utils_log_write(prio, tag, message);
}

static bool is_printable(unsigned char c) { return std::isprint(c) != 0; }

void CxLogDumpBuffer(const char* tag, const char* text, const void* pvBuffer, unsigned int cbLength)
{
    // The lines are only composed when they can be output.
    if (!log_wanted(tag, CXX_LOG_DEBUG))
        return;
    char header[cxx_log::kDumpHeaderSize];
    if (text != nullptr && text[0] != '\0')
        std::snprintf(header, sizeof header, "%s dump buffer( %p, %u bytes )", text, pvBuffer, cbLength);
    else
        std::snprintf(header, sizeof header, "dump buffer( %p, %u bytes )", pvBuffer, cbLength);
    __cxx_utils_log_write(CXX_LOG_DEBUG, tag, header);
    if (pvBuffer == nullptr || cbLength == 0)
        return;
    const auto* bytes = static_cast<const unsigned char*>(pvBuffer);
    char line[cxx_log::kDumpLineLength + 1];
    for (unsigned int offset = 0; offset < cbLength; offset += 16) {
        const unsigned int run = cbLength - offset < 16 ? cbLength - offset : 16;
        cxx_log::format_dump_line(line, bytes + offset, run, is_printable);
        __cxx_utils_log_write(CXX_LOG_DEBUG, tag, line);
    }
}
