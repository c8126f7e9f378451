// The session receive process fed as the receive engine feeds it: chunks
// are appended to the parser swap up to its limit, the codec parses the
// swap, and what it leaves goes back ahead of later chunks (or is discarded
// when a parse makes no progress on more than twice the packet size).
// Every process is checked against a reference reading of the frame format:
// the same frames, receipts and stray bytes, in order, from inside the
// buffer, and the same bytes left.
//
// Input: [mode][chunk]... with chunks as FuzzInput::chunk reads them.
// Mode bit 0: rewrite each candidate frame's checksum and end magic first,
// so that mutations reach the fields behind them. Bits 1-2: the configured
// packet size.
#include <cstring>
#include <deque>
#include <vector>

#include "frame_fixup.h"
#include "frame_scan.h"
#include "fuzz_check.h"
#include "hal_p2.h"
#include "stack_frames.h"

namespace {

// drain never lets one parse see more bytes than this. A chunk that would push the total past it
// stays queued whole and waits for the next parse.
const size_t kSwapLimit = P2_SWAP_SIZE - 1;
// Size 0 turns every data frame with a non-zero length field into kUndefined, and it makes drain
// discard any block on which a parse makes no progress.
const u_int16_t kPacketSizes[4] = {1024, 256, 16, 0};
// Non-zero, so that the tag of a control record, receipt or payload can be told from the tag 0
// that stray bytes must carry.
const u_int64_t kSession = 0x2000A1B2C3D4E5F6ull;

enum class Kind { Stray, Control, Receipt, Payload };

// One hand-up, used for both the observed and the expected list. Observed entries leave frame at
// 0, so checks that need the frame start take it from the expected entry.
struct Handed {
    Kind kind;
    size_t at = 0;     // offset in the buffer (stray, payload: first byte handed up; control: its record)
    size_t length = 0; // stray and payload bytes
    size_t frame = 0;  // start of the frame (control, receipt, payload)
};

// kBad and kUndefined steer the search differently: the scan walks on past a kBad start without
// handing anything up, while kUndefined ends the scan and yields stray bytes.
enum Verdict { kCtrl, kData, kBad, kUndefined, kNotEnough };

// Expects b[p] to be 0xCC and p < n. The tests run in the order in which bytes arrive, so a wrong
// early byte is refused before more input is awaited: a lone CC is kNotEnough, but CC 00 is
// already kUndefined.
Verdict reference_classify(const uint8_t* b, size_t p, size_t n, unsigned packet_size)
{
    const size_t present = n - p;
    if (present > 1 && b[p + 1] != 0xAA)
        return kUndefined;
    if (present < 3)
        return kNotEnough;
    if ((b[p + 2] & 7) != 1)
        return kUndefined;
    // The shortest frame has 16 bytes before the checksum, 2 of checksum and 2 of end magic. A
    // data frame adds its payload length to that.
    if (present < 20)
        return kNotEnough;
    const unsigned type = b[p + 2] >> 3;
    if (type <= 2)
        return reference_crc_ccitt(b + p + 2, 14) == le16_at(b + p + 16) && le16_at(b + p + 18) == 0xEEFF ? kCtrl
                                                                                                           : kUndefined;
    if (type != 3)
        return kUndefined;
    // The limit is tested before the presence of the bytes, so an oversized length cannot hold up
    // reception: with packet size 256, a length of 300 is kUndefined at once instead of
    // kNotEnough.
    const size_t length = le16_at(b + p + 4);
    if (length > packet_size)
        return kUndefined;
    if (present < length + 20)
        return kNotEnough;
    // The end magic comes before the checksum because the two failures differ: a wrong magic is
    // kUndefined, a right magic over a wrong checksum is kBad. With length 4 the checksum covers
    // 18 bytes from offset 2 and sits at 20, the magic at 22, and the frame is 24 bytes.
    if (le16_at(b + p + 18 + length) != 0xEEFF)
        return kUndefined;
    if (reference_crc_ccitt(b + p + 2, length + 14) != le16_at(b + p + 16 + length))
        return kBad;
    // A payload offset past 16 would reach over the checksum: not delivered.
    return b[p + 3] > 16 ? kBad : kData;
}

std::vector<Handed> reference_process(const uint8_t* b, size_t n, unsigned packet_size, size_t* left)
{
    std::vector<Handed> out;
    size_t s = 0;
    while (s < n) {
        size_t p = s;
        Verdict v = kUndefined;
        for (; p < n; ++p) {
            if (b[p] != 0xCC)
                continue;
            v = reference_classify(b, p, n, packet_size);
            if (v != kBad)
                break;
        }
        if (p >= n) {
            out.push_back({Kind::Stray, s, n - s});
            s = n;
            break;
        }
        if (v == kNotEnough)
            break;
        if (v == kUndefined) {
            const size_t removed = p > s ? p - s : 1;
            out.push_back({Kind::Stray, s, removed});
            s += removed;
            continue;
        }
        if (v == kCtrl) {
            out.push_back({Kind::Control, p + 12, 0, p});
            s = p + 20;
        } else {
            const size_t length = le16_at(b + p + 4);
            out.push_back({Kind::Payload, p + b[p + 3], length, p});
            out.push_back({Kind::Receipt, 0, 0, p});
            s = p + 20 + length;
        }
    }
    *left = n - s;
    return out;
}

// The four vectors grow together, one entry per hand-up, so index i means the same hand-up in
// each. original is copied before the parse, because the parse may move the remaining bytes within
// the buffer.
struct Observed {
    const uint8_t* buffer = nullptr;
    size_t length = 0;
    Bytes original;
    std::vector<Handed> handed;
    std::vector<PACKET_DESC> descs;        // per hand-up: the descriptor given (control, receipt, payload)
    std::vector<uint64_t> tags;
    std::vector<u_int32_t> task_sizes;
};
// The callbacks reach their record through this pointer. It is set only while the codec runs, so a
// callback at another time would dereference null.
Observed* observing = nullptr;

// The end is tested before the subtraction so that the difference cannot wrap. In a 40-byte
// buffer, 4 bytes at offset 38 fail because only 2 remain; zero bytes at offset 40 pass.
bool inside(const void* p, size_t n)
{
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= observing->buffer && q <= observing->buffer + observing->length &&
           n <= static_cast<size_t>(observing->buffer + observing->length - q);
}

int on_data(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    Observed& o = *observing;
    FUZZ_CHECK(inside(buf, nbytes), "%u data bytes handed up from outside the buffer", nbytes);
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(buf) - o.buffer);
    FUZZ_CHECK(std::memcmp(buf, o.original.data() + at, nbytes) == 0, "bytes handed up were changed");
    PACKET_DESC desc = {};
    u_int32_t task_size = 0;
    // A zero dwData marks stray bytes. They still get a zeroed descriptor and task size, which
    // keeps the vectors aligned.
    if (dwData != 0) {
        const auto* task = reinterpret_cast<const TASK_DESC_T*>(dwData);
        desc = task->tPktDesc;
        task_size = task->u32TaskDataSize;
        for (uint8_t b : task->u8DestMac)
            FUZZ_CHECK(b == 0, "a received packet's descriptor carries an address");
    }
    o.handed.push_back({dwData != 0 ? Kind::Payload : Kind::Stray, at, nbytes});
    o.descs.push_back(desc);
    o.tags.push_back(tag);
    o.task_sizes.push_back(task_size);
    return 0;
}

int on_event(const u_int64_t tag, const unsigned int wparam, const uintptr_t lparam, uintptr_t dwData)
{
    Observed& o = *observing;
    FUZZ_CHECK(dwData != 0 && lparam != 0, "event without its records");
    const auto* record = reinterpret_cast<const void*>(lparam);
    Handed h = {Kind::Receipt};
    // The record's address decides the kind: a control record lies in the receive buffer, a
    // receipt outside it. For a control frame at 30 the record is at 42, and wparam must equal
    // byte 34, the frame's byte 4.
    if (inside(record, 4)) {
        h.kind = Kind::Control;
        h.at = static_cast<size_t>(static_cast<const uint8_t*>(record) - o.buffer);
        FUZZ_CHECK(h.at >= 12 && wparam == o.original[h.at - 8], "control event %u for record at %zu", wparam, h.at);
    } else {
        const auto* receipt = static_cast<const PACKET_RESPONE_T*>(record);
        FUZZ_CHECK(wparam == E_RX_RECV_SUCCESS && receipt->u8Status == E_REMOTE_RECV_SUCCESS &&
                       receipt->u8Reason == 0 && receipt->u8Param0 == 0 && receipt->u8Param1 == 0,
                   "receipt %u", wparam);
    }
    o.handed.push_back(h);
    o.descs.push_back(*reinterpret_cast<const PACKET_DESC*>(dwData));
    o.tags.push_back(tag);
    o.task_sizes.push_back(0);
    return 0;
}

struct Totals {
    size_t fed = 0, handed_up = 0, dropped = 0;
};

// The frame scanner reads every candidate as the format does.
void check_scanner(const uint8_t* b, size_t n, unsigned packet_size)
{
    for (size_t p = 0; p < n; ++p) {
        if (b[p] != 0xCC)
            continue;
        const frame_candidate c =
            p2_frame_classify(b, static_cast<u_int32_t>(p), static_cast<u_int32_t>(n), packet_size);
        const int code = p2_frame_code(&c);
        const Verdict got = code == eFrameType_DataNotEnough ? kNotEnough
                            : code == eFrameType_Undefined   ? kUndefined
                            : code == eFrameType_DataFrameBad ? kBad
                            : code == eFrameType_Data        ? kData
                                                             : kCtrl;
        FUZZ_CHECK(got == reference_classify(b, p, n, packet_size), "candidate at %zu: the scanner says %s", p,
                   frame_verdict_text(c.verdict));
        FUZZ_CHECK(c.verdict != FRAME_OK || p + c.size <= n, "candidate at %zu: a frame past the buffer", p);
    }
}

// One process over the swap's `n` bytes, checked; returns the bytes left.
size_t checked_process(const P2_INTERFACE_T& itf, p2_swap_t& swap, size_t n, unsigned packet_size, Totals& totals)
{
    Observed o;
    o.buffer = swap.rx_buf;
    o.length = n;
    o.original.assign(swap.rx_buf, swap.rx_buf + n);
    check_scanner(o.original.data(), n, packet_size);
    observing = &o;
    swap.rx_size = static_cast<u_int16_t>(n);
    p2_packet_recv_process(&itf, kSession, swap.rx_buf, static_cast<u_int16_t>(n));
    observing = nullptr;

    size_t expected_left = 0;
    const std::vector<Handed> expected = reference_process(o.original.data(), n, packet_size, &expected_left);
    FUZZ_CHECK(o.handed.size() == expected.size(), "%zu hand-ups, the format gives %zu", o.handed.size(),
               expected.size());
    size_t handed_bytes = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Handed& got = o.handed[i];
        const Handed& want = expected[i];
        FUZZ_CHECK(got.kind == want.kind, "hand-up %zu: kind %d, the format gives %d", i, static_cast<int>(got.kind),
                   static_cast<int>(want.kind));
        if (want.kind == Kind::Stray) {
            FUZZ_CHECK(got.at == want.at && got.length == want.length && o.tags[i] == 0,
                       "stray bytes at %zu (%zu), the format gives %zu (%zu)", got.at, got.length, want.at,
                       want.length);
            handed_bytes += got.length;
            continue;
        }
        const uint8_t* f = o.original.data() + want.frame;
        const PACKET_DESC& d = o.descs[i];
        FUZZ_CHECK(d.u16PacketID == le16_at(f + 6) && d.u16PacketCnt == le16_at(f + 8) && d.u16TaskID == le16_at(f + 10),
                   "descriptor of the frame at %zu", want.frame);
        if (want.kind == Kind::Control) {
            FUZZ_CHECK(got.at == want.at && o.tags[i] == kSession, "control record at %zu, the format gives %zu",
                       got.at, want.at);
            continue;
        }
        FUZZ_CHECK(o.tags[i] == utag_with_id(kSession, le16_at(f + 10)), "tag of the packet at %zu", want.frame);
        if (want.kind == Kind::Payload) {
            FUZZ_CHECK(got.at == want.at && got.length == want.length, "payload at %zu (%zu), the format gives %zu (%zu)",
                       got.at, got.length, want.at, want.length);
            FUZZ_CHECK(o.task_sizes[i] == (le16_at(f + 12) | static_cast<u_int32_t>(le16_at(f + 14)) << 16),
                       "task size of the packet at %zu", want.frame);
            handed_bytes += got.length;
        }
    }
    const size_t left = swap.rx_size;
    FUZZ_CHECK(left == expected_left, "left %zu bytes, the format gives %zu", left, expected_left);
    FUZZ_CHECK(std::memcmp(swap.rx_buf, o.original.data() + n - left, left) == 0, "the bytes left are not the last");
    totals.handed_up += handed_bytes;
    totals.dropped += n - left - handed_bytes;
    return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    static hal_p2_config_t config = HAL_P2_CONFIG_DEFAULTS;
    const unsigned packet_size = kPacketSizes[(mode >> 1) & 3];
    // config and swap are static and outlive one input, so the packet size and rx_size are set
    // anew on each call.
    config.u16PacketSize = static_cast<u_int16_t>(packet_size);

    std::vector<Bytes> chunks;
    const Bytes all = read_chunks(in, chunks, (mode & 1) ? fix_up_session_frames : nullptr);

    static O_HANDLE_T handlers = {on_data, on_event};
    static p2_swap_t swap;
    swap.rx_size = 0;
    P2_INTERFACE_T itf = {};
    itf.cb_handler = &handlers;
    itf.p2_Swap = &swap;
    itf.pconfig = &config;

    Totals totals;
    totals.fed = all.size();
    std::deque<Bytes> pending;
    // One drain as the receive engine runs it for a task.
    auto drain = [&]() {
        // more stays true when collecting stopped at the limit with chunks still queued. Each
        // queued block must fit in kSwapLimit, otherwise nothing is appended and the loop cannot
        // end; bytes left by a parse always fit.
        bool more = true;
        while (more) {
            size_t appended = 0;
            for (;;) {
                if (pending.empty()) {
                    more = false;
                    break;
                }
                const Bytes& c = pending.front();
                if (appended + c.size() > kSwapLimit)
                    break;
                std::memcpy(swap.rx_buf + appended, c.data(), c.size());
                appended += c.size();
                pending.pop_front();
            }
            if (appended == 0)
                continue;
            const size_t left = checked_process(itf, swap, appended, packet_size, totals);
            // With more set, putting back an unchanged block would collect the same bytes again
            // without end, so it is discarded. Otherwise size decides: at packet size 16, 40 stuck
            // bytes exceed 32 and go, while 30 wait for the next chunk.
            if (left == appended && (appended > 2 * packet_size || more))
                totals.dropped += left;
            else if (left != 0)
                pending.emplace_front(swap.rx_buf, swap.rx_buf + left);
            swap.rx_size = 0;
        }
    };
    for (Bytes& c : chunks) {
        pending.push_back(std::move(c));
        drain();
    }
    size_t kept = 0;
    for (const Bytes& c : pending)
        kept += c.size();
    // A drain ends only after a pass has emptied the queue, so at most the block put back by that
    // pass remains.
    FUZZ_CHECK(pending.size() <= 1, "%zu chunks left after a drain", pending.size());
    FUZZ_CHECK(totals.fed == kept + totals.handed_up + totals.dropped,
               "fed %zu, kept %zu + handed up %zu + dropped %zu", totals.fed, kept, totals.handed_up, totals.dropped);
    return 0;
}
