// The table-driven update shared by both CRC-16 variants. The first table is
// the standard MSB-first table of polynomial 0x1021; table k gives the CRC
// of a byte followed by k zero bytes, so sixteen input bytes are folded in
// with sixteen independent lookups (slicing-by-16). All tables are constant
// data computed at compile time.
#ifndef CRC16_TABLE_H
#define CRC16_TABLE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc16_detail {

constexpr int kSlices = 16;
using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Tables make_tables()
{
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x8000u) ? ((reg << 1) ^ 0x1021u) : (reg << 1);
        t[0][i] = static_cast<uint16_t>(reg);
    }
    for (int k = 1; k < kSlices; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            const uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    return t;
}

inline constexpr Tables kTables = make_tables();

inline uint16_t update_bytewise(uint16_t crc, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTables[0][((crc >> 8) ^ p[i]) & 0xFFu]);
    return crc;
}

inline uint16_t update(uint16_t crc, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (n >= kSlices) {
        // Byte j of the block is followed by 15 - j bytes: it folds in through table 15 - j.
        uint16_t r = static_cast<uint16_t>(kTables[15][p[0] ^ (crc >> 8)] ^ kTables[14][p[1] ^ (crc & 0xFFu)]);
        for (int j = 2; j < kSlices; ++j)
            r = static_cast<uint16_t>(r ^ kTables[15 - j][p[j]]);
        crc = r;
        p += kSlices;
        n -= kSlices;
    }
    return update_bytewise(crc, p, n);
}

}  // namespace crc16_detail

#endif
