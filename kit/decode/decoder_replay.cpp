// The capture replayed over the stack's frame scanner, one physical stream
// per direction and one session stream per direction and peer address, each
// searched pass by pass as the stack's codecs search their buffers, so the
// frames, stray runs and dropped bytes come out where the stack finds them.
// Frames the codecs pass over silently are reported with the reason.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "decode/decoder.h"
#include "decode/exchange.h"
#include "frame_scan.h"
#include "orvex_limits.h"
#include "orvex_records.h"

namespace orvex::capture {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
// The swaps of the stack's physical service and session receive engine.
constexpr std::size_t kPhysicalSwap = ORVEX_PHYSICAL_SWAP_SIZE;
constexpr std::size_t kSessionSwap = ORVEX_SESSION_SWAP_SIZE;

int index_of(direction d) { return d == direction::inbound ? 0 : 1; }

// Which packet carried each byte of a stream: a new run starts where a
// packet's bytes start.
struct byte_origin {
    std::uint64_t position, packet, timestamp_us;
};
struct origin_map {
    std::deque<byte_origin> runs;
    void add(std::uint64_t position, std::uint64_t packet, std::uint64_t ts)
    {
        if (!runs.empty() && runs.back().packet == packet)
            return;
        runs.push_back({position, packet, ts});
    }
    const byte_origin& at(std::uint64_t position) const
    {
        auto it = std::upper_bound(runs.begin(), runs.end(), position,
                                   [](std::uint64_t p, const byte_origin& o) { return p < o.position; });
        return it == runs.begin() ? runs.front() : *(it - 1);
    }
    void forget_before(std::uint64_t position)
    {
        while (runs.size() > 1 && runs[1].position <= position)
            runs.pop_front();
    }
};

// The bytes of one stream not yet consumed by its parser, from stream
// position `base` on.
struct stream {
    direction dir = direction::inbound;
    std::vector<std::uint8_t> bytes;
    std::uint64_t base = 0;
    origin_map origins;

    void append(const std::uint8_t* p, std::size_t n, std::uint64_t packet, std::uint64_t ts)
    {
        if (n != 0)
            origins.add(base + bytes.size(), packet, ts);
        bytes.insert(bytes.end(), p, p + n);
    }
    void consume(std::size_t n)
    {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        base += n;
        origins.forget_before(base);
    }
};

// The candidates of one pass that a codec rejected although they are
// delimited: frames with a bad checksum or payload offset.
struct rejects {
    std::uint64_t origin = 0; // stream position of the scanned buffer's first byte
    std::vector<std::pair<std::uint64_t, frame_candidate>> found;
    static void seen(void* self, const frame_candidate* c)
    {
        if (c->verdict == FRAME_BAD_HEADER_CRC || c->verdict == FRAME_BAD_CRC || c->verdict == FRAME_BAD_OFFSET) {
            auto& r = *static_cast<rejects*>(self);
            r.found.push_back({r.origin + c->offset, *c});
        }
    }
};

} // namespace

struct capture_decoder::impl {
    decode_options options;
    sink out;
    decode_summary summary;
    exchange_tracker exchange;

    struct session_stream : stream {
        std::uint8_t address[6] = {};
        std::size_t held = 0;      // bytes of `bytes` in the receive engine's swap
        std::uint64_t checked = 0; // rejected frames are reported once, at or after this position
        bool dirty = false;
    };
    stream physical[2];
    std::map<std::pair<int, std::uint64_t>, std::unique_ptr<session_stream>> sessions;
    // Keeps every session stream whole, unparsed, to look for frames in.
    bool probing = false;

    impl(const decode_options& o, sink s) : options(o), out(std::move(s))
    {
        if (options.session_packet_size == 0)
            options.session_packet_size = ORVEX_SESSION_PACKET_SIZE;
        summary.session_packet_size = options.session_packet_size;
        physical[0].dir = direction::inbound;
        physical[1].dir = direction::outbound;
    }

    void emit(frame_record& r)
    {
        const int d = index_of(r.dir);
        if (r.kind == frame_kind::stray)
            summary.stray_bytes[d] += r.size;
        else if (r.layer == frame_layer::physical)
            ++summary.physical_frames[d];
        else
            ++summary.session_frames[d];
        if (r.kind != frame_kind::stray && !r.crc_ok)
            ++summary.checksum_failures;
        if (r.layer == frame_layer::session && r.kind != frame_kind::stray && r.rejected.empty())
            exchange.account(r, summary);
        out(r);
    }

    void stamp(frame_record& r, const stream& s, std::uint64_t last) const
    {
        const byte_origin& o = s.origins.at(last);
        r.packet = o.packet;
        r.timestamp_us = o.timestamp_us;
    }

    frame_record stray_record(const stream& s, frame_layer layer, std::uint64_t pos, std::uint64_t n)
    {
        frame_record r;
        r.dir = s.dir;
        r.layer = layer;
        r.kind = frame_kind::stray;
        r.position = pos;
        r.size = static_cast<std::uint32_t>(n);
        stamp(r, s, pos + n - 1);
        return r;
    }

    static void judge(frame_record& r, const frame_candidate& c, std::uint16_t computed)
    {
        r.crc_computed = computed;
        r.crc_ok = c.verdict != FRAME_BAD_HEADER_CRC && c.verdict != FRAME_BAD_CRC;
        if (c.verdict != FRAME_OK)
            r.rejected = frame_verdict_text(c.verdict);
    }

    frame_record physical_record(const stream& s, std::uint64_t pos, const std::uint8_t* f, const frame_candidate& c)
    {
        frame_record r;
        r.dir = s.dir;
        r.layer = frame_layer::physical;
        r.position = pos;
        r.version = f[2] & 7u;
        r.frame_type = c.type;
        const bool data = r.frame_type == eFrameType_Data;
        r.kind = data ? frame_kind::data : frame_kind::control;
        r.length = data ? f[3] : 0;
        r.size = c.size;
        if (data) {
            std::memcpy(r.address, f + 4, 6);
            r.has_address = true;
        } else {
            r.tid = f[3];
            std::memcpy(r.record, f + 4, 8);
        }
        r.crc = le16(f + 12 + r.length);
        judge(r, c, p1_frame_header_crc(f));
        stamp(r, s, pos + r.size - 1);
        return r;
    }

    frame_record session_record(const session_stream& s, std::uint64_t pos, const std::uint8_t* f,
                                const frame_candidate& c)
    {
        frame_record r;
        r.dir = s.dir;
        r.layer = frame_layer::session;
        r.position = pos;
        std::memcpy(r.address, s.address, 6);
        r.has_address = true;
        r.version = f[2] & 7u;
        r.frame_type = c.type;
        r.dd_offset = f[3];
        const bool data = r.frame_type == eFrameType_Data;
        r.kind = data ? frame_kind::data : frame_kind::control;
        r.length = data ? le16(f + 4) : 0;
        r.size = c.size;
        r.packet_id = le16(f + 6);
        r.packet_count = le16(f + 8);
        r.task_id = le16(f + 10);
        if (data) {
            r.task_size = le32(f + 12);
        } else {
            r.tid = le16(f + 4);
            r.status = f[12];
            r.reason = f[13];
            r.param0 = f[14];
            r.param1 = f[15];
        }
        r.crc = le16(f + 16 + r.length);
        judge(r, c, p2_frame_crc(f, r.length));
        stamp(r, s, pos + r.size - 1);
        return r;
    }

    // ---- Physical layer: the physical service's swap and its codec's passes.

    void feed(const capture_packet& packet)
    {
        const direction dir = packet.has_direction ? packet.dir : direction::inbound;
        stream& s = physical[index_of(dir)];
        ++summary.packets[index_of(dir)];
        std::size_t done = 0;
        while (done < packet.data.size()) {
            const std::size_t n = std::min(packet.data.size() - done, kPhysicalSwap - s.bytes.size());
            s.append(packet.data.data() + done, n, packet.number, packet.timestamp_us);
            done += n;
            run_physical(s);
            if (s.bytes.size() == kPhysicalSwap) {
                // A frame start that can never complete in the swap: the
                // bytes go as stray, as the service discards them.
                frame_record r = stray_record(s, frame_layer::physical, s.base, s.bytes.size());
                emit(r);
                s.consume(s.bytes.size());
            }
        }
        for (auto& [key, session] : sessions)
            if (session->dirty)
                run_session(*session);
    }

    void run_physical(stream& s)
    {
        while (!s.bytes.empty()) {
            rejects bad;
            bad.origin = s.base;
            const auto len = static_cast<u_int32_t>(s.bytes.size());
            const frame_pass pass = p1_frame_search(s.bytes.data(), len, &rejects::seen, &bad);
            if (pass.outcome == FRAME_PASS_WAIT)
                return;
            physical_stray(s, pass.skipped, bad);
            if (pass.outcome == FRAME_PASS_NONE) {
                s.consume(len);
                return;
            }
            const std::uint8_t* f = s.bytes.data() + pass.skipped;
            frame_record r = physical_record(s, s.base + pass.skipped, f, pass.frame);
            emit(r);
            if (r.kind == frame_kind::data) {
                session_stream& session = session_for(s.dir, f + 4);
                session.append(f + 12, r.length, r.packet, r.timestamp_us);
                session.dirty = !probing;
            }
            s.consume(pass.skipped + pass.frame.size);
        }
    }

    // The first `n` bytes, which the physical codec hands up as stray; a
    // rejected frame wholly among them is shown as that frame instead.
    void physical_stray(stream& s, std::uint32_t n, const rejects& bad)
    {
        std::uint64_t from = s.base;
        const std::uint64_t end = s.base + n;
        for (const auto& [pos, c] : bad.found) {
            if (pos < from || pos + c.size > end)
                continue;
            if (pos > from) {
                frame_record r = stray_record(s, frame_layer::physical, from, pos - from);
                emit(r);
            }
            frame_record r = physical_record(s, pos, s.bytes.data() + (pos - s.base), c);
            emit(r);
            from = pos + c.size;
        }
        if (end > from) {
            frame_record r = stray_record(s, frame_layer::physical, from, end - from);
            emit(r);
        }
    }

    session_stream& session_for(direction dir, const std::uint8_t* address)
    {
        auto& slot = sessions[{index_of(dir), address_key(address)}];
        if (!slot) {
            slot = std::make_unique<session_stream>();
            slot->dir = dir;
            std::memcpy(slot->address, address, 6);
        }
        return *slot;
    }

    // ---- Session layer: the receive engine's swap and its codec's passes.

    void run_session(session_stream& s)
    {
        s.dirty = false;
        while (s.held < s.bytes.size()) {
            s.held += std::min(kSessionSwap - s.held, s.bytes.size() - s.held);
            std::vector<frame_record> found;
            rejects bad;
            const std::size_t consumed = session_process(s, found, bad);
            for (frame_record& r : found)
                emit(r);
            report_rejects(s, bad, s.base + consumed);
            s.held -= consumed;
            s.consume(consumed);
            if (s.held == kSessionSwap) {
                // No progress in a full swap: the receive engine discards it.
                frame_record r = session_stray(s, s.base, kSessionSwap, true);
                emit(r);
                s.held = 0;
                s.consume(kSessionSwap);
                s.checked = std::max(s.checked, s.base);
            }
        }
    }

    frame_record session_stray(const session_stream& s, std::uint64_t pos, std::uint64_t n, bool dropped)
    {
        frame_record r = stray_record(s, frame_layer::session, pos, n);
        std::memcpy(r.address, s.address, 6);
        r.has_address = true;
        r.dropped = dropped;
        return r;
    }

    // One run of the session codec's receive process over the swap: passes
    // until one waits or nothing is left. Returns the bytes it consumed.
    std::size_t session_process(const session_stream& s, std::vector<frame_record>& found, rejects& bad)
    {
        const std::uint8_t* swap = s.bytes.data();
        std::size_t start = 0;
        while (start < s.held) {
            bad.origin = s.base + start;
            const frame_pass pass = p2_frame_search(swap + start, static_cast<u_int32_t>(s.held - start),
                                                    options.session_packet_size, &rejects::seen, &bad);
            if (pass.outcome == FRAME_PASS_WAIT)
                break;
            if (pass.outcome == FRAME_PASS_FRAME) {
                // What precedes a frame in its pass is dropped with it.
                if (pass.skipped != 0)
                    found.push_back(session_stray(s, s.base + start, pass.skipped, true));
                const std::size_t at = start + pass.skipped;
                found.push_back(session_record(s, s.base + at, swap + at, pass.frame));
                start = at + pass.frame.size;
            } else {
                found.push_back(session_stray(s, s.base + start, pass.skipped, false));
                start += pass.skipped;
            }
        }
        return start;
    }

    // Rejected frames among the consumed bytes, each once, in stream order.
    void report_rejects(session_stream& s, rejects& bad, std::uint64_t consumed_end)
    {
        std::sort(bad.found.begin(), bad.found.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [pos, c] : bad.found) {
            if (pos < s.checked || pos >= consumed_end)
                continue;
            frame_record r = session_record(s, pos, s.bytes.data() + (pos - s.base), c);
            emit(r);
            s.checked = pos + c.size;
        }
    }

    void finish()
    {
        for (auto& p : physical)
            summary.unparsed_bytes += p.bytes.size();
        for (auto& [key, s] : sessions)
            summary.unparsed_bytes += s->bytes.size();
    }
};

capture_decoder::capture_decoder(const decode_options& options, sink out)
    : impl_(std::make_unique<impl>(options, std::move(out)))
{
}
capture_decoder::~capture_decoder() = default;
void capture_decoder::feed(const capture_packet& packet) { impl_->feed(packet); }
void capture_decoder::finish() { impl_->finish(); }
const decode_summary& capture_decoder::summary() const { return impl_->summary; }

std::uint16_t capture_decoder::find_session_packet_size(const std::vector<capture_packet>& packets)
{
    impl probe({}, [](const frame_record&) {});
    probe.probing = true;
    for (const capture_packet& p : packets)
        probe.feed(p);
    std::uint32_t largest = ORVEX_SESSION_PACKET_SIZE;
    for (const auto& [key, s] : probe.sessions) {
        const std::uint8_t* b = s->bytes.data();
        const auto n = static_cast<u_int32_t>(s->bytes.size());
        for (u_int32_t p = 0; p < n; ++p) {
            const frame_candidate c = p2_frame_classify(b, p, n, 0xFFFF);
            if (c.verdict == FRAME_OK && c.type == eFrameType_Data)
                largest = std::max<std::uint32_t>(largest, le16(b + p + 4));
        }
    }
    return static_cast<std::uint16_t>(largest);
}

} // namespace orvex::capture
