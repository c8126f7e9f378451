// Pieces of the trace line format shared by both copies of the facility.
#ifndef CXX_LOG_FORMAT_H
#define CXX_LOG_FORMAT_H

#include <cstdio>

namespace cxx_log {

constexpr int kMessageSize = 1024;  // a message keeps at most 1023 characters
constexpr int kLineStackSize = 512; // longer lines go through the heap
constexpr int kTimeSize = 16;
constexpr int kDumpHeaderSize = 256;
constexpr int kDumpLineLength = 66;

// "hh:mm:ss.m  ": milliseconds left-justified in three columns, space padded.
inline int format_time(char (&out)[kTimeSize], unsigned hour, unsigned minute, unsigned second, unsigned millis)
{
    return std::snprintf(out, sizeof out, "%02u:%02u:%02u.%-3u", hour % 100, minute % 100, second % 100, millis % 1000);
}

// One dump line for up to 16 bytes: hex at columns 3i, '|' at 48, the
// printable bytes from column 50; 66 characters in all.
inline void format_dump_line(char (&out)[kDumpLineLength + 1], const unsigned char* bytes, unsigned count,
                             bool (*printable)(unsigned char))
{
    static const char kHex[] = "0123456789ABCDEF";
    for (char& c : out)
        c = ' ';
    for (unsigned i = 0; i < count && i < 16; ++i) {
        out[3 * i] = kHex[bytes[i] >> 4];
        out[3 * i + 1] = kHex[bytes[i] & 0x0F];
        out[50 + i] = printable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
    }
    out[48] = '|';
    out[kDumpLineLength] = '\0';
}

}  // namespace cxx_log

#endif
