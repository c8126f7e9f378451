// The physical receive process fed as the layer's receive loop feeds it:
// chunks are queued, a pass collects what fits below the swap capacity,
// the codec parses it, and the tail it keeps goes back ahead of the next
// chunks. Every pass is checked against a reference reading of the frame
// format: the same frames and stray bytes, in order, handed up from inside
// the buffer, and the same tail kept.
//
// Input: [mode][capacity][chunk]... with chunks as FuzzInput::chunk reads
// them. Mode bit 0: rewrite each candidate frame's checksum and end magic
// first, so that mutations reach past them.
#include <cstring>
#include <deque>
#include <vector>

#include "frame_fixup.h"
#include "frame_scan.h"
#include "fuzz_check.h"
#include "stack_frames.h"

namespace {

const size_t kLongestFrame = 16 + 255;

enum class Kind { Stray, Payload, Control };

struct Handed {
    Kind kind;
    size_t at;     // offset in the pass's bytes
    size_t length; // bytes handed up (payload or stray), 16 for a control frame
    unsigned tid;
};

enum Verdict { kFrame, kUndefined, kNotEnough };

// The frame format read plainly, at position q of n bytes.
Verdict reference_classify(const uint8_t* b, size_t q, size_t n, size_t* frame_size)
{
    if (q + 16 > n)
        return kNotEnough;
    if (b[q] != 0xAB || b[q + 1] != 0xFE || (b[q + 2] & 7) != 1)
        return kUndefined;
    const unsigned type = b[q + 2] >> 3;
    size_t length = 0;
    if (type == 3) {
        length = b[q + 3];
        if (q + 16 + length > n)
            return kNotEnough;
    } else if (type > 2) {
        return kUndefined;
    }
    if (reference_crc_xmodem(b + q + 2, 10) != le16_at(b + q + 12 + length) || le16_at(b + q + 14 + length) != 0xCFEF)
        return kUndefined;
    *frame_size = 16 + length;
    return kFrame;
}

// What one receive process should hand up from `n` bytes, and what it keeps.
std::vector<Handed> reference_process(const uint8_t* b, size_t n, size_t* kept)
{
    std::vector<Handed> out;
    size_t start = 0;
    for (;;) {
        size_t q = start;
        size_t frame_size = 0;
        Verdict v = kUndefined;
        for (; q < n; ++q) {
            if (b[q] != 0xAB)
                continue;
            v = reference_classify(b, q, n, &frame_size);
            if (v != kUndefined)
                break;
        }
        if (q >= n) {
            if (n > start)
                out.push_back({Kind::Stray, start, n - start, 0});
            *kept = 0;
            return out;
        }
        if (v == kNotEnough) {
            *kept = n - start;
            return out;
        }
        if (q > start)
            out.push_back({Kind::Stray, start, q - start, 0});
        if ((b[q + 2] >> 3) == 3)
            out.push_back({Kind::Payload, q + 12, b[q + 3], 0});
        else
            out.push_back({Kind::Control, q, 16, b[q + 3]});
        start = q + frame_size;
        if (start == n) {
            *kept = 0;
            return out;
        }
    }
}

// What the codec handed up during one process, with offsets in the
// original bytes: the codec compacts its buffer after each frame, so an
// offset is the address in the buffer plus what was consumed before.
struct Observed {
    const uint8_t* buffer = nullptr;
    size_t length = 0;
    size_t consumed = 0; // bytes before the buffer's front, in the original
    int channel = 0;
    std::vector<Handed> handed;
    std::vector<uint64_t> tags;
    Bytes original;
};
Observed* observing = nullptr;

size_t offset_inside(const void* p, size_t n, const char* what)
{
    const auto* q = static_cast<const uint8_t*>(p);
    FUZZ_CHECK(q >= observing->buffer && q + n <= observing->buffer + (observing->length - observing->consumed),
               "%s of %zu bytes handed up from outside the buffer", what, n);
    return static_cast<size_t>(q - observing->buffer);
}

int on_data(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t)
{
    Observed& o = *observing;
    const size_t off = offset_inside(buf, nbytes, "data");
    const auto* q = static_cast<const uint8_t*>(buf);
    // Payloads sit 12 bytes into their frame; stray bytes start the buffer.
    const Kind kind = off == 0 ? Kind::Stray : Kind::Payload;
    o.handed.push_back({kind, o.consumed + off, nbytes, 0});
    o.tags.push_back(tag);
    FUZZ_CHECK(std::memcmp(q, o.original.data() + o.consumed + off, nbytes) == 0, "bytes handed up were changed");
    if (kind == Kind::Payload) {
        FUZZ_CHECK(off >= 12, "payload at buffer offset %zu", off);
        FUZZ_CHECK(tag == utag_make(q - 8, 0, static_cast<unsigned>(o.channel)), "payload tag");
        o.consumed += off + nbytes + 4;
    } else {
        FUZZ_CHECK(tag == utag_with_channel(0, static_cast<unsigned>(o.channel)), "stray tag");
    }
    return 0;
}

int on_event(const u_int64_t tag, const unsigned int wparam, const uintptr_t lparam, uintptr_t dwData)
{
    Observed& o = *observing;
    const size_t off = offset_inside(reinterpret_cast<const void*>(lparam), 8, "control record");
    FUZZ_CHECK(off >= 4, "control record at buffer offset %zu", off);
    FUZZ_CHECK(tag == utag_with_channel(0, static_cast<unsigned>(o.channel)), "control tag");
    FUZZ_CHECK(dwData == 0, "control frame with an extra word");
    o.handed.push_back({Kind::Control, o.consumed + off - 4, 16, wparam});
    o.tags.push_back(tag);
    o.consumed += off + 12;
    return 0;
}

struct Totals {
    size_t fed = 0, handed_up = 0, dropped = 0;
};

// The frame scanner reads every candidate as the format does.
void check_scanner(const uint8_t* b, size_t n)
{
    for (size_t q = 0; q < n; ++q) {
        if (b[q] != 0xAB)
            continue;
        const frame_candidate c = p1_frame_classify(b, static_cast<u_int32_t>(q), static_cast<u_int32_t>(n));
        const int code = p1_frame_code(&c);
        size_t size = 0;
        const Verdict want = reference_classify(b, q, n, &size);
        const Verdict got = code == eFrameType_DataNotEnough ? kNotEnough
                            : code == eFrameType_Undefined   ? kUndefined
                                                             : kFrame;
        FUZZ_CHECK(got == want, "candidate at %zu: the scanner says %s", q, frame_verdict_text(c.verdict));
        FUZZ_CHECK(want != kFrame || c.size == size, "candidate at %zu: size %u, the format gives %zu", q, c.size,
                   size);
    }
}

// One process over the `n` bytes at `buf`, checked; returns the tail kept.
size_t checked_process(P1_INTERFACE_T& itf, uint8_t* buf, size_t n, int channel, Totals& totals)
{
    Observed o;
    o.buffer = buf;
    o.length = n;
    o.channel = channel;
    o.original.assign(buf, buf + n);
    check_scanner(buf, n);
    observing = &o;
    p1_interface_swap(itf).rx_size = static_cast<u_int16_t>(n);
    p1_packet_rx_process(&itf, channel, buf, static_cast<u_int16_t>(n));
    observing = nullptr;

    const size_t kept = p1_interface_swap(itf).rx_size;
    size_t expected_kept = 0;
    const std::vector<Handed> expected = reference_process(o.original.data(), n, &expected_kept);
    FUZZ_CHECK(o.handed.size() == expected.size(), "%zu hand-ups, the format gives %zu", o.handed.size(),
               expected.size());
    size_t handed_bytes = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Handed& got = o.handed[i];
        const Handed& want = expected[i];
        FUZZ_CHECK(got.kind == want.kind && got.at == want.at && got.length == want.length && got.tid == want.tid,
                   "hand-up %zu: kind %d at %zu, %zu bytes; the format gives kind %d at %zu, %zu bytes", i,
                   static_cast<int>(got.kind), got.at, got.length, static_cast<int>(want.kind), want.at, want.length);
        if (got.kind != Kind::Control)
            handed_bytes += got.length;
    }
    FUZZ_CHECK(kept == expected_kept, "kept %zu bytes, the format gives %zu", kept, expected_kept);
    FUZZ_CHECK(std::memcmp(buf, o.original.data() + n - kept, kept) == 0, "the tail kept is not the last bytes");
    totals.handed_up += handed_bytes;
    totals.dropped += n - kept - handed_bytes; // frame headers, checksums and end magics
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    // Room for the longest tail and the longest chunk, as the real swap has.
    const size_t capacity = kLongestFrame + 257 + static_cast<size_t>(in.byte()) * 80;
    const int channel = mode >> 5;

    std::deque<Bytes> queue;
    const Bytes all = read_chunks(in, queue, (mode & 1) ? fix_up_physical_frames : nullptr);

    static O_HANDLE_T handlers = {on_data, on_event};
    Bytes swap_buffer(capacity);
    p1_swap_t swap = {swap_buffer.data(), 0};
    P1_INTERFACE_T itf = {};
    p1_interface_init(itf, nullptr, &handlers, &swap);

    Totals totals;
    totals.fed = all.size();
    std::deque<Bytes> pending;
    auto pass = [&]() {
        size_t collected = 0;
        while (!pending.empty() && collected + pending.front().size() < capacity) {
            std::memcpy(swap_buffer.data() + collected, pending.front().data(), pending.front().size());
            collected += pending.front().size();
            pending.pop_front();
        }
        const bool full = !pending.empty();
        if (collected == 0)
            return false;
        size_t tail = checked_process(itf, swap_buffer.data(), collected, channel, totals);
        if (tail > kLongestFrame) {
            // The receive loop hands settled bytes up rather than keep them.
            totals.handed_up += tail - kLongestFrame;
            std::memmove(swap_buffer.data(), swap_buffer.data() + tail - kLongestFrame, kLongestFrame);
            tail = kLongestFrame;
        }
        if (tail != 0)
            pending.emplace_front(swap_buffer.begin(), swap_buffer.begin() + static_cast<long>(tail));
        // Stopped at the capacity and made progress: the loop runs again at once.
        return full && tail < collected;
    };
    for (Bytes& c : queue) {
        pending.push_back(std::move(c));
        while (pass()) {
        }
    }
    size_t kept = 0;
    for (const Bytes& c : pending)
        kept += c.size();
    FUZZ_CHECK(pending.size() <= 1 && kept <= kLongestFrame, "reception stalled with %zu bytes in %zu chunks", kept,
               pending.size());
    FUZZ_CHECK(totals.fed == kept + totals.handed_up + totals.dropped,
               "fed %zu, kept %zu + handed up %zu + dropped %zu", totals.fed, kept, totals.handed_up, totals.dropped);
    return 0;
}
