// Both CRC-16 variants: catalogue check values, chaining, and the sliced
// update against a bit-by-bit reference.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crc16.h"

namespace {

// Works most significant bit first with no table and no final XOR, so one routine checks both
// variants and only the starting register differs: 0x1D0F or 0x0000. From register 0, the single
// byte 0x01 gives 0x0100, seven shifts make it 0x8000, and the eighth shifts the top bit out and
// leaves 0x1021.
uint16_t reference_crc(uint16_t reg, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        reg ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x8000u) ? static_cast<uint16_t>((reg << 1) ^ 0x1021u) : static_cast<uint16_t>(reg << 1);
    }
    return reg;
}

TEST(Crc16, CheckValuesAndEmptyInput)
{
    const char* check = "123456789";
    EXPECT_EQ(calc_crc16_ccitt(check, 9), 0xE5CC);
    EXPECT_EQ(calc_crc16_xmodem(check, 9), 0x31C3);
    // With no bytes the result is the variant's initial register, and a null pointer must be
    // accepted when the length is 0.
    EXPECT_EQ(calc_crc16_ccitt(nullptr, 0), 0x1D0F);
    EXPECT_EQ(calc_crc16_xmodem(nullptr, 0), 0x0000);
    EXPECT_EQ(crc16_init(), 0x1D0F);
    EXPECT_EQ(crc16_xmodem_init(), 0x0000);
    EXPECT_EQ(crc16_finalize(0xBEEF), 0xBEEF);
    EXPECT_EQ(crc16_xmodem_finalize(0xBEEF), 0xBEEF);
}

TEST(Crc16, SessionControlFrameExampleCoversFourteenBytes)
{
    const uint8_t covered[14] = {0x09, 0x0C, 0x10, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(calc_crc16_ccitt(covered, sizeof covered), reference_crc(0x1D0F, covered, sizeof covered));
}

TEST(Crc16, MatchesBitwiseReferenceOnRandomLengthsAndSplits)
{
    std::mt19937 rng(12345);
    std::vector<uint8_t> data(70000);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    std::uniform_int_distribution<size_t> length(0, data.size());
    for (int round = 0; round < 300; ++round) {
        // The first 64 rounds take each length from 0 to 63 once; later rounds draw from the whole
        // range.
        const size_t n = round < 64 ? static_cast<size_t>(round) : length(rng);
        const size_t offset = rng() % 16;  // unaligned starts
        // Keeps the range inside the buffer: a draw of 70000 at offset 15 is cut to 69985.
        const size_t len = std::min(n, data.size() - offset);
        const uint8_t* p = data.data() + offset;
        ASSERT_EQ(calc_crc16_ccitt(p, len), reference_crc(0x1D0F, p, len)) << "length " << len;
        ASSERT_EQ(calc_crc16_xmodem(p, len), reference_crc(0x0000, p, len)) << "length " << len;
        // The split may equal 0 or len, so an empty first or second part is covered too.
        const size_t split = len == 0 ? 0 : rng() % (len + 1);
        // The register returned for the first part seeds the second; finalizing can be left out
        // because it returns its input unchanged.
        EXPECT_EQ(crc16_update(crc16_update(crc16_init(), p, split), p + split, len - split),
                  calc_crc16_ccitt(p, len));
        EXPECT_EQ(crc16_xmodem_update(crc16_xmodem_update(0, p, split), p + split, len - split),
                  calc_crc16_xmodem(p, len));
    }
}

}  // namespace
