// Random streams of valid session frames mixed with garbage and damaged
// frames, cut at random points and fed through the receive process the way
// the receive engine does (unconsumed bytes kept and parsed again with the
// next chunk). Every valid frame must come up exactly once and in order,
// stray bytes must be garbage bytes in stream order, and nothing may be read
// outside the buffer: each parse gets a heap block of exactly the bytes it
// holds, so the address sanitizer sees any read at or beyond its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crc16.h"
#include "hal_p2.h"
#include "log.h"
#include "p2_session.h"

namespace {

using Bytes = std::vector<u_int8_t>;

const int kStreams = 10000;

struct Upcall {
    bool event;
    u_int64_t tag;
    unsigned number;
    Bytes bytes;                // response record, or payload
    std::vector<unsigned> desc; // descriptor fields
    bool operator==(const Upcall&) const = default;
};

void PrintTo(const Upcall& u, std::ostream* os)
{
    *os << (u.event ? "event" : "data") << " tag=0x" << std::hex << u.tag << std::dec << " n=" << u.number
        << " bytes=" << u.bytes.size() << " desc=[";
    for (size_t i = 0; i < u.desc.size(); ++i)
        *os << (i ? "," : "") << u.desc[i];
    *os << "]";
}

// What the handlers saw while one stream was parsed.
struct Observed {
    std::vector<Upcall> frames;
    Bytes stray;
    const u_int8_t* base = nullptr;  // the block being parsed
    size_t size = 0;
    int faults = 0;   // hand-ups outside that block, stray bytes with a tag
} g_seen;

bool inside(const void* p, size_t n)
{
    const auto* b = static_cast<const u_int8_t*>(p);
    return b >= g_seen.base && n <= g_seen.size && b - g_seen.base <= static_cast<ptrdiff_t>(g_seen.size - n);
}

int on_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t dwData)
{
    if (!inside(buf, n))
        ++g_seen.faults;
    const auto* p = static_cast<const u_int8_t*>(buf);
    if (dwData == 0) {
        if (tag != 0)
            ++g_seen.faults;
        g_seen.stray.insert(g_seen.stray.end(), p, p + n);
        return 0;
    }
    const auto* d = reinterpret_cast<const TASK_DESC_T*>(dwData);
    g_seen.frames.push_back({false, tag, n, Bytes(p, p + n),
                             {d->tPktDesc.u16PacketID, d->tPktDesc.u16PacketCnt, d->tPktDesc.u16TaskID,
                              d->u32TaskDataSize}});
    return 0;
}

int on_event(const u_int64_t tag, const unsigned int number, const uintptr_t lparam, uintptr_t dwData)
{
    const auto* r = reinterpret_cast<const PACKET_RESPONE_T*>(lparam);
    const auto* d = reinterpret_cast<const PACKET_DESC*>(dwData);
    g_seen.frames.push_back({true, tag, number, {r->u8Status, r->u8Reason, r->u8Param0, r->u8Param1},
                             {d->u16PacketID, d->u16PacketCnt, d->u16TaskID}});
    return 0;
}

Bytes g_built;
int capture_write(const u_int64_t, const void* buf, unsigned int n, unsigned int*, int)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    g_built.assign(p, p + n);
    return 0;
}

IO_HANDLE_T g_physical = {nullptr, nullptr, capture_write, nullptr, nullptr, nullptr, nullptr, nullptr};
O_HANDLE_T g_handlers = {on_data, on_event};

Bytes reseal(Bytes frame)
{
    const size_t crc_at = frame.size() - 4;
    const u_int16_t crc = calc_crc16_ccitt(frame.data() + 2, crc_at - 2);
    frame[crc_at] = static_cast<u_int8_t>(crc);
    frame[crc_at + 1] = static_cast<u_int8_t>(crc >> 8);
    return frame;
}

// One random stream: its bytes, the upcalls its valid frames must produce,
// and its garbage bytes in order.
struct Stream {
    Bytes bytes;
    std::vector<Upcall> expected;
    Bytes garbage;
    u_int16_t packet_size;
    u_int64_t session;
};

class Generator {
public:
    explicit Generator(u_int64_t seed) : rng_(seed) {}

    Stream make(P2_INTERFACE_T* itf)
    {
        Stream s;
        s.packet_size = chance(50) ? 1024 : static_cast<u_int16_t>(below(301));
        s.session = rng_();
        const int items = 1 + static_cast<int>(below(12));
        for (int i = 0; i < items; ++i) {
            const unsigned pick = below(100);
            if (pick < 40)
                valid_data(itf, s);
            else if (pick < 65)
                valid_ctrl(itf, s);
            else
                garbage(itf, s);
        }
        // No 0xCC for longer than any frame: every candidate still waiting
        // for bytes is decided, and the stream ends empty.
        append_garbage(s, Bytes(s.packet_size + P2_FRAME_OVERHEAD, 0x00));
        return s;
    }

    // Cut points of a stream of `n` bytes: the sizes of its chunks.
    std::vector<size_t> chunks(size_t n)
    {
        std::vector<size_t> out;
        const unsigned style = below(10);
        const size_t most = style < 2 ? 8 : style < 8 ? 400 : n;
        while (n != 0) {
            const size_t c = std::min(n, 1 + static_cast<size_t>(below(static_cast<unsigned>(most))));
            out.push_back(c);
            n -= c;
        }
        return out;
    }

private:
    unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    u_int16_t u16() { return static_cast<u_int16_t>(rng_()); }

    Bytes random_bytes(size_t n)
    {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<u_int8_t>(rng_());
        return b;
    }

    PACKET_DESC desc() { return {u16(), u16(), u16()}; }

    Bytes data_frame(P2_INTERFACE_T* itf, const Bytes& payload, const TASK_DESC_T& pack)
    {
        p2_packet_send_dataframe(itf, 0, payload.data(), static_cast<u_int16_t>(payload.size()),
                                 reinterpret_cast<const unsigned int*>(&pack));
        return g_built;
    }

    Bytes ctrl_frame(P2_INTERFACE_T* itf, u_int8_t type, u_int8_t tid, const UFrame_DD& dd, const TASK_DESC_T& pack)
    {
        p2_packet_send_ctrlframe(itf, 0, type, tid, &dd, &pack);
        return g_built;
    }

    u_int16_t length(const Stream& s)
    {
        return static_cast<u_int16_t>(chance(70) ? below(std::min(65u, s.packet_size + 1u))
                                                 : below(s.packet_size + 1u));
    }

    void valid_data(P2_INTERFACE_T* itf, Stream& s)
    {
        TASK_DESC_T pack{};
        pack.tPktDesc = desc();
        pack.u32TaskDataSize = static_cast<u_int32_t>(rng_());
        const Bytes payload = random_bytes(length(s));
        const Bytes frame = data_frame(itf, payload, pack);
        s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
        const PACKET_DESC& d = pack.tPktDesc;
        const u_int64_t tag = utag_with_id(s.session, d.u16TaskID);
        s.expected.push_back({false, tag, static_cast<unsigned>(payload.size()), payload,
                              {d.u16PacketID, d.u16PacketCnt, d.u16TaskID, pack.u32TaskDataSize}});
        s.expected.push_back({true, tag, E_RX_RECV_SUCCESS, {0, 0, 0, 0}, {d.u16PacketID, d.u16PacketCnt, d.u16TaskID}});
    }

    void valid_ctrl(P2_INTERFACE_T* itf, Stream& s)
    {
        TASK_DESC_T pack{};
        pack.tPktDesc = desc();
        UFrame_DD dd;
        dd.u32TaskDataSize = static_cast<u_int32_t>(rng_());
        const u_int8_t tid = chance(60) ? static_cast<u_int8_t>(E_RESPONE) : static_cast<u_int8_t>(rng_());
        const Bytes frame = ctrl_frame(itf, static_cast<u_int8_t>(below(3)), tid, dd, pack);
        s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
        const PACKET_DESC& d = pack.tPktDesc;
        s.expected.push_back({true, s.session, tid, Bytes(frame.begin() + 12, frame.begin() + 16),
                              {d.u16PacketID, d.u16PacketCnt, d.u16TaskID}});
    }

    // A frame that is no frame: cut short, damaged by one bit, too long for
    // the packet size, or pointing its payload past the checksum; or loose
    // bytes, some of them rich in magic bytes.
    void garbage(P2_INTERFACE_T* itf, Stream& s)
    {
        TASK_DESC_T pack{};
        pack.tPktDesc = desc();
        Bytes frame = chance(50) ? data_frame(itf, random_bytes(length(s)), pack)
                                 : ctrl_frame(itf, static_cast<u_int8_t>(below(3)), E_RESPONE, UFrame_DD{}, pack);
        switch (below(6)) {
        case 0: {
            // Followed by a byte other than the one cut off, so that what
            // comes next cannot complete the frame again.
            const size_t cut = 1 + below(static_cast<unsigned>(frame.size() - 1));
            const u_int8_t other = static_cast<u_int8_t>(frame[cut] ^ (1 + below(255)));
            frame.resize(cut);
            frame.push_back(other);
            break;
        }
        case 1: {
            const unsigned bit = below(static_cast<unsigned>(frame.size() * 8));
            frame[bit / 8] ^= static_cast<u_int8_t>(1u << (bit % 8));
            break;
        }
        case 2:
            frame = data_frame(itf, random_bytes(s.packet_size + 1u), pack);
            break;
        case 3:
            frame = data_frame(itf, random_bytes(length(s)), pack);
            frame[3] = static_cast<u_int8_t>(17 + below(239));
            frame = reseal(frame);
            break;
        case 4:
            frame = random_bytes(1 + below(200));
            break;
        default: {
            static const u_int8_t magic[] = {0xCC, 0xAA, 0x19, 0x09, 0x01, 0x11, 0xFF, 0xEE, 0x00};
            frame.resize(1 + below(200));
            for (auto& b : frame)
                b = chance(70) ? magic[below(sizeof magic)] : static_cast<u_int8_t>(rng_());
            break;
        }
        }
        append_garbage(s, frame);
    }

    void append_garbage(Stream& s, const Bytes& b)
    {
        s.bytes.insert(s.bytes.end(), b.begin(), b.end());
        s.garbage.insert(s.garbage.end(), b.begin(), b.end());
    }

    std::mt19937_64 rng_;
};

// Whether `part` can be had from `whole` by leaving bytes out.
bool is_subsequence(const Bytes& part, const Bytes& whole)
{
    size_t j = 0;
    for (u_int8_t b : part) {
        while (j < whole.size() && whole[j] != b)
            ++j;
        if (j == whole.size())
            return false;
        ++j;
    }
    return true;
}

u_int64_t base_seed()
{
    const char* text = std::getenv("ORVEX_P2_PROPERTY_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 0) : 0x5E55'10C0DEull;
}

TEST(SessionCodecProperty, EveryValidFrameExactlyOnceInOrderWithinBounds)
{
    auto swap = std::make_unique<p2_swap_t>();
    hal_p2_config_t config = HAL_P2_CONFIG_DEFAULTS;
    P2_INTERFACE_T itf = {&g_physical, &g_handlers, swap.get(), nullptr, &config};
    const u_int64_t seed = base_seed();
    // Parsing is what is checked here; the verdict traced for every
    // candidate would cost far more than the parse wherever a listener
    // reads the debugger output.
    CxSetLogPriority(CXX_LOG_WARN);

    for (int n = 0; n < kStreams; ++n) {
        Generator gen(seed + static_cast<u_int64_t>(n));
        const Stream s = gen.make(&itf);
        config.u16PacketSize = s.packet_size;
        g_seen = Observed{};

        Bytes pending;
        size_t at = 0;
        bool suffix_kept = true;
        for (size_t c : gen.chunks(s.bytes.size())) {
            pending.insert(pending.end(), s.bytes.begin() + at, s.bytes.begin() + at + c);
            at += c;
            ASSERT_LE(pending.size(), sizeof swap->rx_buf);
            // A block of exactly the bytes held: any read past them is outside it.
            std::unique_ptr<u_int8_t[]> block(new u_int8_t[pending.size()]);
            std::memcpy(block.get(), pending.data(), pending.size());
            g_seen.base = block.get();
            g_seen.size = pending.size();
            swap->rx_size = static_cast<u_int16_t>(pending.size());
            p2_packet_recv_process(&itf, s.session, block.get(), static_cast<u_int16_t>(pending.size()));
            const size_t left = swap->rx_size;
            if (left > pending.size() || std::memcmp(block.get(), pending.data() + pending.size() - left, left) != 0)
                suffix_kept = false;
            pending.erase(pending.begin(), pending.end() - static_cast<ptrdiff_t>(std::min(left, pending.size())));
        }

        const std::string where = "stream " + std::to_string(n) + ", seed " + std::to_string(seed);
        ASSERT_TRUE(suffix_kept) << where << ": the bytes left must be the unconsumed end, at the front";
        ASSERT_TRUE(pending.empty()) << where;
        ASSERT_EQ(g_seen.faults, 0) << where;
        ASSERT_EQ(g_seen.frames, s.expected) << where;
        ASSERT_TRUE(is_subsequence(g_seen.stray, s.garbage)) << where << ": stray bytes that are not garbage";
    }
}

}  // namespace
