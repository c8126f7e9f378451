// Reading libcourier's trace lines in tests.
#pragma once

#include <string>

// The width of "hh:mm:ss.mmm", the time field at the start of each line.
constexpr size_t kTimeFieldWidth = 12;

// Whether the line starts with "hh:mm:ss." and the milliseconds written
// left-justified in three columns, padded with spaces on the right.
inline bool starts_with_time_field(const std::string& line)
{
    if (line.size() < kTimeFieldWidth)
        return false;
    for (size_t i : {0, 1, 3, 4, 6, 7, 9})
        if (line[i] < '0' || line[i] > '9')
            return false;
    if (line[2] != ':' || line[5] != ':' || line[8] != '.')
        return false;
    const std::string millis = line.substr(9, 3);
    const size_t first_space = millis.find(' ');
    return millis.find_first_not_of("0123456789 ") == std::string::npos &&
           (first_space == std::string::npos || millis.find_first_of("0123456789", first_space) == std::string::npos);
}
