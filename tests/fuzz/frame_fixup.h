// Rewrites the checksum and end magic of every frame candidate in a byte
// stream, so that a fuzzer's mutations reach the fields behind them. The
// last candidate goes first, so that an enclosing frame's checksum is
// written after what it holds.
#pragma once

#include <cstring>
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

// The rest of the input as the chunks a receive loop would be handed, and
// all of them joined. With `fix_up` (one of the above), the joined stream's
// frames are rewritten first and the chunks cut again at the same places.
template <class Chunks>
inline std::vector<uint8_t> read_chunks(FuzzInput& in, Chunks& chunks, void (*fix_up)(std::vector<uint8_t>&))
{
    std::vector<uint8_t> all;
    while (!in.empty()) {
        const uint8_t* p;
        const size_t n = in.chunk(&p);
        if (n == 0)
            break;
        all.insert(all.end(), p, p + n);
        chunks.emplace_back(p, p + n);
    }
    if (fix_up != nullptr) {
        fix_up(all);
        size_t at = 0;
        for (auto& c : chunks) {
            std::memcpy(c.data(), all.data() + at, c.size());
            at += c.size();
        }
    }
    return all;
}
