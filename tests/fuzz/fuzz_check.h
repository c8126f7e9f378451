// What the fuzz targets share: a check that stops the run with a message
// (a finding for the fuzzer, a failure for the corpus replay), and a reader
// that cuts an input into the chunks a receive loop would be handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                                                  \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            std::fprintf(stderr, "%s:%d: invariant broken: %s: ", __FILE__, __LINE__, #cond);                  \
            std::fprintf(stderr, __VA_ARGS__);                                                                 \
            std::fprintf(stderr, "\n");                                                                        \
            std::fflush(stderr);                                                                               \
            std::abort();                                                                                      \
        }                                                                                                      \
    } while (0)

// Takes bytes from the front of a fuzz input.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }
    size_t left() const { return size_ - at_; }
    // One byte, or `otherwise` when the input is used up.
    uint8_t byte(uint8_t otherwise = 0) { return at_ < size_ ? data_[at_++] : otherwise; }
    // A chunk as [length - 1][bytes]: 1 to 256 bytes, fewer at the end
    // (none when the input ends after the length). Returns its length;
    // *bytes points into the input.
    size_t chunk(const uint8_t** bytes)
    {
        size_t n = static_cast<size_t>(byte()) + 1;
        if (n > left())
            n = left();
        *bytes = data_ + at_;
        at_ += n;
        return n;
    }
    const uint8_t* rest(size_t* n)
    {
        *n = left();
        const uint8_t* p = data_ + at_;
        at_ = size_;
        return p;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Bitwise references of the two checksums, kept apart from the stack's
// table-driven ones so that a fault in either shows as a disagreement.
inline uint16_t reference_crc16(const uint8_t* p, size_t n, uint16_t init)
{
    uint16_t crc = init;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}
inline uint16_t reference_crc_xmodem(const uint8_t* p, size_t n) { return reference_crc16(p, n, 0x0000); }
inline uint16_t reference_crc_ccitt(const uint8_t* p, size_t n) { return reference_crc16(p, n, 0x1D0F); }

inline uint16_t le16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void put_le16(uint8_t* p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
