// Random streams of valid physical frames mixed with garbage and frames
// damaged in their header, cut at random points and fed through the receive
// process the way the receive thread does (unconsumed bytes kept and parsed
// again with the next chunk). Every valid frame must come up exactly once
// and in order; every other byte must come up as a stray byte, in stream
// order, so that stray bytes, frames and the kept tail add up to what was
// fed; nothing handed up may lie outside the buffer, and each parse gets a
// heap block of exactly the bytes it holds, so the address sanitizer sees
// any read at or beyond its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crc16.h"
#include "log.h"
#include "p1_physical.h"
#include "test_bytes.h"

namespace {

using test_bytes::Bytes;
using test_bytes::put_le16;

const int kStreams = 5000;
const int kChannel = 2;

struct Frame {
    u_int64_t tag;
    Bytes payload;
    bool operator==(const Frame&) const = default;
};

struct Observed {
    std::vector<Frame> frames;
    Bytes stray;
    const u_int8_t* base = nullptr; // the block being parsed
    size_t size = 0;
    int faults = 0; // hand-ups outside the block, events, stray bytes with an address
} g_seen;

bool inside(const void* p, size_t n)
{
    const auto* b = static_cast<const u_int8_t*>(p);
    return b >= g_seen.base && n <= g_seen.size && b - g_seen.base <= static_cast<ptrdiff_t>(g_seen.size - n);
}

int on_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t)
{
    if (n != 0 && !inside(buf, n))
        ++g_seen.faults;
    const auto* p = static_cast<const u_int8_t*>(buf);
    if (utag_mac(tag) == 0) {
        if (tag != utag_with_channel(0, kChannel))
            ++g_seen.faults;
        g_seen.stray.insert(g_seen.stray.end(), p, p + n);
    } else {
        g_seen.frames.push_back({tag, Bytes(p, p + n)});
    }
    return 0;
}

int on_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t)
{
    ++g_seen.faults; // the streams carry no control frames
    return 0;
}

O_HANDLE_T g_handlers = {on_data, on_event};

struct Stream {
    Bytes bytes;
    std::vector<Frame> expected;
    Bytes others; // every byte outside a valid frame, in order
};

class Generator {
public:
    explicit Generator(u_int64_t seed) : rng_(seed) {}

    Stream make()
    {
        Stream s;
        const int items = 1 + static_cast<int>(rng_() % 40);
        for (int i = 0; i < items; ++i) {
            const unsigned kind = rng_() % 4;
            if (kind == 0) {
                append_other(s, garbage(1 + rng_() % 300));
            } else if (kind == 1) {
                Bytes f = frame();
                // A header bit: the checksum no longer matches (or the
                // start is no longer a start).
                f[rng_() % 12] ^= static_cast<u_int8_t>(1u << (rng_() % 8));
                append_other(s, f);
            } else {
                u_int8_t mac[6];
                for (u_int8_t& b : mac)
                    b = static_cast<u_int8_t>(1 + rng_() % 250);
                const Bytes payload = garbage(rng_() % 256);
                Bytes f = frame(mac, payload);
                s.bytes.insert(s.bytes.end(), f.begin(), f.end());
                s.expected.push_back({utag_make(mac, 0, kChannel), payload});
            }
        }
        // Enough bytes after the last start for every candidate to be judged.
        append_other(s, garbage(271));
        return s;
    }

    std::vector<size_t> chunks(size_t total)
    {
        std::vector<size_t> out;
        while (total != 0) {
            const size_t c = std::min<size_t>(total, 1 + rng_() % 1024);
            out.push_back(c);
            total -= c;
        }
        return out;
    }

private:
    static void append_other(Stream& s, const Bytes& b)
    {
        s.bytes.insert(s.bytes.end(), b.begin(), b.end());
        s.others.insert(s.others.end(), b.begin(), b.end());
    }

    // Bytes without the start byte, so that garbage never forms a frame.
    Bytes garbage(size_t n)
    {
        Bytes b(n);
        for (u_int8_t& x : b)
            do
                x = static_cast<u_int8_t>(rng_());
            while (x == 0xAB);
        return b;
    }

    Bytes frame()
    {
        const u_int8_t mac[6] = {1, 2, 3, 4, 5, 6};
        return frame(mac, garbage(rng_() % 256));
    }

    // A data frame written out from the wire layout.
    static Bytes frame(const u_int8_t mac[6], const Bytes& payload)
    {
        Bytes f = {0xAB, 0xFE, 0x19, static_cast<u_int8_t>(payload.size())};
        f.insert(f.end(), mac, mac + 6);
        f.insert(f.end(), {0, 0});
        const u_int16_t crc = calc_crc16_xmodem(f.data() + 2, 10);
        f.insert(f.end(), payload.begin(), payload.end());
        put_le16(f, crc);
        put_le16(f, 0xCFEF);
        return f;
    }

    std::mt19937_64 rng_;
};

u_int64_t base_seed()
{
    const char* text = std::getenv("ORVEX_P1_PROPERTY_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 0) : 0x9E1'F4A3ull;
}

TEST(PhysicalCodecProperty, EveryValidFrameOnceInOrderAndEveryOtherByteAsStray)
{
    p1_swap_t swap = {nullptr, 0};
    P1_INTERFACE_T itf = {nullptr, &g_handlers, &swap};
    const u_int64_t seed = base_seed();
    // Parsing is what is checked here, not the verdict traced per candidate.
    CxSetLogPriority(CXX_LOG_WARN);

    for (int n = 0; n < kStreams; ++n) {
        Generator gen(seed + static_cast<u_int64_t>(n));
        const Stream s = gen.make();
        g_seen = Observed{};

        Bytes pending;
        size_t at = 0;
        bool suffix_kept = true;
        for (size_t c : gen.chunks(s.bytes.size())) {
            pending.insert(pending.end(), s.bytes.begin() + at, s.bytes.begin() + at + c);
            at += c;
            ASSERT_LE(pending.size(), 0xFFFFu);
            std::unique_ptr<u_int8_t[]> block(new u_int8_t[pending.size()]);
            std::memcpy(block.get(), pending.data(), pending.size());
            g_seen.base = block.get();
            g_seen.size = pending.size();
            swap.rx_buf = block.get();
            swap.rx_size = static_cast<u_int16_t>(pending.size());
            p1_packet_rx_process(&itf, kChannel, block.get(), static_cast<u_int16_t>(pending.size()));
            const size_t left = swap.rx_size;
            if (left > pending.size() || std::memcmp(block.get(), pending.data() + pending.size() - left, left) != 0)
                suffix_kept = false;
            pending.erase(pending.begin(), pending.end() - static_cast<ptrdiff_t>(std::min(left, pending.size())));
        }

        const std::string where = "stream " + std::to_string(n) + ", seed " + std::to_string(seed);
        ASSERT_TRUE(suffix_kept) << where << ": the bytes left must be the unconsumed end, at the front";
        ASSERT_TRUE(pending.empty()) << where;
        ASSERT_EQ(g_seen.faults, 0) << where;
        ASSERT_EQ(g_seen.frames, s.expected) << where;
        ASSERT_EQ(g_seen.stray, s.others) << where << ": stray bytes must be every other byte, in order";
    }
}

}  // namespace
