// Rewrites the checksum and end magic of every frame candidate in a byte
// stream, so that a fuzzer's mutations reach the fields behind them. The
// last candidate goes first, so that an enclosing frame's checksum is
// written after what it holds.
#pragma once

#include <vector>

#include "fuzz_check.h"

inline void fix_up_physical_frames(std::vector<uint8_t>& b)
{
    for (size_t q = b.size(); q-- > 0;) {
        if (b[q] != 0xAB || q + 16 > b.size() || b[q + 1] != 0xFE)
            continue;
        const size_t length = (b[q + 2] >> 3) == 3 ? b[q + 3] : 0;
        if (q + 16 + length > b.size())
            continue;
        put_le16(&b[q + 12 + length], reference_crc_xmodem(&b[q + 2], 10));
        put_le16(&b[q + 14 + length], 0xCFEF);
    }
}

inline void fix_up_session_frames(std::vector<uint8_t>& b)
{
    for (size_t q = b.size(); q-- > 0;) {
        if (b[q] != 0xCC || q + 20 > b.size() || b[q + 1] != 0xAA)
            continue;
        const size_t length = (b[q + 2] >> 3) == 3 ? le16_at(&b[q + 4]) : 0;
        if (q + 20 + length > b.size())
            continue;
        put_le16(&b[q + 16 + length], reference_crc_ccitt(&b[q + 2], 14 + length));
        put_le16(&b[q + 18 + length], 0xEEFF);
    }
}
