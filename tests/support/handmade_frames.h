// Session and physical frames written byte by byte from the wire layout
// (not with the stack's own builders), for the capture decoder's tests and
// its benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_scan.h" /* the checksums */
#include "test_bytes.h"

namespace handmade {

using test_bytes::Bytes;
using test_bytes::put_le16;

// The device address every frame carries.
inline constexpr std::uint8_t kDevice[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// A session frame: type 3 is data (payload follows), the others control.
inline Bytes session_frame(unsigned type, unsigned tid_or_len, unsigned task, unsigned id, unsigned count,
                           std::uint32_t dd, const Bytes& payload = {})
{
    Bytes f = {0xCC, 0xAA, static_cast<std::uint8_t>(1 | type << 3), static_cast<std::uint8_t>(type == 3 ? 16 : 12)};
    put_le16(f, tid_or_len);
    put_le16(f, id);
    put_le16(f, count);
    put_le16(f, task);
    put_le16(f, dd & 0xFFFF);
    put_le16(f, dd >> 16);
    f.insert(f.end(), payload.begin(), payload.end());
    put_le16(f, p2_frame_crc(f.data(), static_cast<std::uint32_t>(payload.size())));
    put_le16(f, 0xEEFF);
    return f;
}

// The physical data frames, of at most `piece` payload bytes each, that
// carry `bytes`.
inline std::vector<Bytes> physical_frames(const Bytes& bytes, std::size_t piece = 244)
{
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, bytes.size() - at);
        Bytes f = {0xAB, 0xFE, 0x19, static_cast<std::uint8_t>(n)};
        f.insert(f.end(), kDevice, kDevice + 6);
        f.insert(f.end(), {0, 0});
        const unsigned crc = p1_frame_header_crc(f.data());
        f.insert(f.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        put_le16(f, crc);
        put_le16(f, 0xCFEF);
        frames.push_back(f);
    }
    return frames;
}

} // namespace handmade
