// The capture decoder: the stack's physical and session frame parsers, each
// fed one direction's bytes, with the frames they find described and the
// checksum failures they pass over silently found and reported here.
#include "decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "crc16.h"
#include "hal_p2.h"
#include "log.h"
#include "p1_physical.h"
#include "p2_session.h"

namespace orvex::capture {

namespace {

constexpr std::size_t kP1SwapSize = 20480; // the physical service's default swap
// 16 bytes: a 12-byte header, then the checksum and the end magic, two bytes apiece.
constexpr unsigned kP1Overhead = P1_FRAME_OVERHEAD;
// 20 bytes: a 16-byte header, then checksum and end magic.
constexpr unsigned kP2Overhead = P2_FRAME_OVERHEAD;

// Put together byte by byte, so neither the alignment of `p` nor the host's byte order matters: 2C
// 01 reads as 300.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
// Indexes the physical streams and the summary arrays; 1 minus it is the opposite direction, which
// the pairing of acknowledgements relies on.
int index_of(direction d) { return d == direction::inbound ? 0 : 1; }

// ---- The physical codec's context record and what it points at, kept in
// this one place: only the handler pair and the swap are filled (the parser
// writes nothing down). The record holds both by address, so they live
// beside it.
struct physical_codec {
    O_HANDLE_T handlers{};
    p1_swap_t swap{};
    P1_INTERFACE_T itf{};
};
// Call it once `c` is in its final place: the interface record points into `c` itself, so a copy
// made afterwards would still refer to the old one. `buffer` must outlive the codec and keep its
// address.
void bind_physical_codec(physical_codec& c, const O_HANDLE_T& handlers, std::uint8_t* buffer)
{
    c.handlers = handlers;
    c.swap.rx_buf = buffer;
    c.swap.rx_size = 0;
    c.itf = P1_INTERFACE_T{};
    c.itf.cb_handler = &c.handlers;
    c.itf.p_Swap = &c.swap;
}
// Returned by reference because both sides change it: feed adds the bytes it copies in, and the
// parser lowers it to what it keeps for the next call.
std::uint16_t& physical_rx_size(physical_codec& c) { return c.itf.p_Swap->rx_size; }

// Which packet carried each byte of a stream: a new run starts where a
// packet's bytes start.
struct byte_origin {
    std::uint64_t position, packet, timestamp_us;
};
struct origin_map {
    std::deque<byte_origin> runs;
    // Positions must come in rising order. A packet that adds bytes several times keeps one run,
    // since its bytes follow one another in the stream.
    void add(std::uint64_t position, std::uint64_t packet, std::uint64_t ts)
    {
        if (!runs.empty() && runs.back().packet == packet)
            return;
        runs.push_back({position, packet, ts});
    }
    // Finds the last run that starts at or before the position. With runs at 0 for packet 1 and
    // 100 for packet 2, position 99 gives packet 1 and 100 gives packet 2. The map must not be
    // empty; a position before the first run gets the first run.
    const byte_origin& at(std::uint64_t position) const
    {
        auto it = std::upper_bound(runs.begin(), runs.end(), position,
                                   [](std::uint64_t p, const byte_origin& o) { return p < o.position; });
        return it == runs.begin() ? runs.front() : *(it - 1);
    }
    // Keeps the run that covers `position`, even when it began earlier: with runs at 0, 100 and
    // 250 and a position of 120, the run at 0 goes and the one at 100 stays. The last run is kept
    // in any case, so lookups still have one.
    void forget_before(std::uint64_t position)
    {
        while (runs.size() > 1 && runs[1].position <= position)
            runs.pop_front();
    }
};

// A good frame found by the stack's parser, in stream positions.
struct extent {
    std::uint64_t position;
    std::uint32_t size;
};

} // namespace

// Carries bytes through two parsers. feed copies a packet into its direction's physical swap and
// runs the physical parser, whose callbacks emit frame records and append payloads to the session
// stream for the frame's address. Streams that gained bytes then go through the session parser,
// whose findings are collected, put in order and emitted. Positions count from 0 in each stream,
// and a swap's `base` ties an offset in it to such a position.
struct capture_decoder::impl {
    decode_options options;
    sink out;
    decode_summary summary;
    hal_p2_config_t p2_config = HAL_P2_CONFIG_DEFAULTS;

    // Between parser runs `base` plus the codec's fill level equals `length`. The codec holds the
    // address of the swap's storage, so the vector must not be resized.
    struct physical_stream {
        direction dir;
        physical_codec codec;
        std::vector<std::uint8_t> swap = std::vector<std::uint8_t>(kP1SwapSize);
        std::uint64_t base = 0; // stream position of swap[0]
        std::uint64_t length = 0;
        origin_map origins;
    };
    // The joined payloads of one address in one direction. `base` plus the swap's fill level marks
    // how far the history has been fed to the parser; `accounted` and `checked` move on their own,
    // as records and the checksum check reach different points.
    struct session_stream {
        direction dir;
        std::uint8_t address[6] = {};
        u_int64_t tag = 0;
        P2_INTERFACE_T itf{};
        std::unique_ptr<p2_swap_t> swap = std::make_unique<p2_swap_t>();
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        std::uint64_t accounted = 0; // every byte below is in a frame or stray record
        origin_map origins;
        // Stream bytes from `history_base` on, for the checksum check.
        std::vector<std::uint8_t> history;
        std::uint64_t history_base = 0;
        std::uint64_t checked = 0; // the checksum check has judged every position below
        std::deque<extent> good;   // good frames at or after `checked`
        // Set when a payload was added and cleared by run_session, so a packet runs the session
        // parser just for streams with new bytes.
        bool dirty = false;
    };
    physical_stream physical[2];
    std::map<std::pair<int, std::uint64_t>, std::unique_ptr<session_stream>> sessions;
    O_HANDLE_T p1_handlers{};
    O_HANDLE_T p2_handlers{};

    // The stream the parser being run works on; the codecs' handlers carry
    // no context of their own.
    physical_stream* current_physical = nullptr;
    session_stream* current_session = nullptr;
    // A finding of the session parser, held until the parser returns; `frame` is false for a run
    // of stray bytes.
    struct session_hit {
        frame_record record;
        bool frame;
    };
    std::vector<session_hit> session_hits;

    // Resends, completed messages and round trips.
    using packet_key = std::tuple<int, std::uint64_t, unsigned, unsigned>; // dir, address, task, packet
    struct task_progress {
        unsigned count = 0;
        std::set<unsigned> packets;
        bool complete = false;
    };
    std::map<std::tuple<int, std::uint64_t, unsigned>, task_progress> tasks;
    std::map<packet_key, std::uint64_t> awaiting_ack; // last time each data packet went out

    impl(const decode_options& o, sink s) : options(o), out(std::move(s))
    {
        p2_config.u16PacketSize = o.session_packet_size;
        p1_handlers.lpfn_p2_data_cb = &impl::on_p1_data;
        p1_handlers.lpfn_p2_event_cb = &impl::on_p1_event;
        p2_handlers.lpfn_p2_data_cb = &impl::on_p2_data;
        p2_handlers.lpfn_p2_event_cb = &impl::on_p2_event;
        // The handlers are filled in before this loop because binding copies them into the codec.
        // A session's interface keeps a pointer to p2_handlers instead.
        for (int i = 0; i < 2; ++i) {
            physical[i].dir = i == 0 ? direction::inbound : direction::outbound;
            bind_physical_codec(physical[i].codec, p1_handlers, physical[i].swap.data());
        }
    }

    // Set just around the parser calls, so the static callbacks can find their decoder. A thread
    // has its own, so decoders on separate threads do not meet here.
    static thread_local impl* running;

    // Packs the six bytes into the low 48 bits with the first byte lowest: 01:02:03:04:05:06
    // becomes 0x060504030201.
    static std::uint64_t address_key(const std::uint8_t* a)
    {
        std::uint64_t k = 0;
        for (int i = 5; i >= 0; --i)
            k = k << 8 | a[i];
        return k;
    }

    // The one way out for records, and where they are counted. A broken frame counts as a frame
    // and as a checksum failure, but is kept out of account_session, as its task and packet
    // numbers may be the damaged part. Accounting comes before `out`, since it fills in the resend
    // mark and the round trip the sink is to see.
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
        if (r.layer == frame_layer::session && r.kind != frame_kind::stray && r.crc_ok)
            account_session(r);
        out(r);
    }

    // Follows messages by direction, address and task. Data frames update the message's progress
    // and start a clock; a successful acknowledgement stops the clock of the packet it names.
    void account_session(frame_record& r)
    {
        const int d = index_of(r.dir);
        const std::uint64_t a = address_key(r.address);
        if (r.kind == frame_kind::data) {
            auto& t = tasks[{d, a, r.task_id}];
            // A task id may be used again. A different packet count starts a new message, and so
            // does an unseen packet id once the message is complete; a known id under the same
            // count is taken as a resend.
            if (t.count != r.packet_count || (t.complete && t.packets.count(r.packet_id) == 0)) {
                t = task_progress{};
                t.count = r.packet_count;
            }
            r.resend = !t.packets.insert(r.packet_id).second;
            if (r.resend)
                ++summary.resent_packets;
            // Distinct ids are counted, so resends do not complete a message, and the flag keeps
            // it from being counted twice. A count of 0 does not complete.
            if (!t.complete && t.count != 0 && t.packets.size() >= t.count) {
                t.complete = true;
                ++summary.messages_completed;
            }
            // A resend overwrites the time, so a round trip runs from the last sending.
            awaiting_ack[{d, a, r.task_id, r.packet_id}] = r.timestamp_us;
        } else if (r.frame_type == eFrameType_Respone && r.tid == E_RESPONE && r.status == E_REMOTE_RECV_SUCCESS) {
            // The acknowledgement travels the other way, so the packet is looked up under the
            // opposite direction with the same address, task and packet id. Sent at 1000 µs and
            // answered at 4000, it gives 3000.
            auto it = awaiting_ack.find({1 - d, a, r.task_id, r.packet_id});
            if (it != awaiting_ack.end()) {
                r.round_trip_us = static_cast<std::int64_t>(r.timestamp_us - it->second);
                summary.round_trips_us.push_back(r.round_trip_us);
                // Erased so that a second acknowledgement of the same sending yields no second
                // round trip.
                awaiting_ack.erase(it);
            }
        }
    }

    // ---- Physical layer

    void feed(const capture_packet& packet)
    {
        const direction dir = packet.has_direction ? packet.dir : direction::inbound;
        physical_stream& s = physical[index_of(dir)];
        ++summary.packets[index_of(dir)];
        std::size_t done = 0;
        // A packet larger than the free room goes through in slices. A full swap is emptied at the
        // end of a pass, so there is room for at least one byte and the loop moves on.
        while (done < packet.data.size()) {
            std::uint16_t& held = physical_rx_size(s.codec);
            const std::size_t n = std::min(packet.data.size() - done, kP1SwapSize - held);
            std::memcpy(s.swap.data() + held, packet.data.data() + done, n);
            // Must come before the parser runs, as the callbacks look up which packet carried a
            // byte.
            s.origins.add(s.length, packet.number, packet.timestamp_us);
            s.length += n;
            held = static_cast<std::uint16_t>(held + n);
            done += n;
            run_physical(s);
            if (physical_rx_size(s.codec) == kP1SwapSize) {
                // A frame start that can never complete in the swap: the
                // bytes go as stray, as the service discards them.
                frame_record r = stray_record(s.dir, frame_layer::physical, s.base, kP1SwapSize, s.origins);
                emit(r);
                s.base += kP1SwapSize;
                physical_rx_size(s.codec) = 0;
            }
        }
        // Session parsing waits until the packet's physical bytes are done, so its session records
        // come after its physical ones.
        for (auto& [key, session] : sessions)
            if (session->dirty)
                run_session(*session);
    }

    void run_physical(physical_stream& s)
    {
        current_physical = &s;
        running = this;
        p1_packet_rx_process(&s.codec.itf, 0, s.swap.data(), physical_rx_size(s.codec));
        running = nullptr;
        s.base = s.length - physical_rx_size(s.codec);
        s.origins.forget_before(s.base);
    }

    // Credits the run to the packet that brought its last byte, so `n` must be at least 1.
    frame_record stray_record(direction dir, frame_layer layer, std::uint64_t pos, std::uint32_t n,
                              const origin_map& origins)
    {
        frame_record r;
        const byte_origin& o = origins.at(pos + n - 1);
        r.packet = o.packet;
        r.timestamp_us = o.timestamp_us;
        r.dir = dir;
        r.layer = layer;
        r.kind = frame_kind::stray;
        r.position = pos;
        r.size = n;
        return r;
    }

    // Describes the frame starting at `f`, which must be complete, as the checksum is read behind
    // the payload. `crc_ok` is the caller's verdict: true for the parser's frames, false for those
    // physical_stray finds.
    frame_record physical_record(const physical_stream& s, std::uint64_t pos, const std::uint8_t* f, bool crc_ok)
    {
        frame_record r;
        r.dir = s.dir;
        r.layer = frame_layer::physical;
        r.position = pos;
        r.version = f[2] & 7u;
        r.frame_type = f[2] >> 3;
        const bool data = r.frame_type == eFrameType_Data;
        r.kind = data ? frame_kind::data : frame_kind::control;
        r.length = data ? f[3] : 0;
        r.size = r.length + kP1Overhead;
        if (data) {
            std::memcpy(r.address, f + 4, 6);
            r.has_address = true;
        } else {
            r.tid = f[3];
            std::memcpy(r.record, f + 4, 8);
        }
        r.crc = le16(f + 12 + r.length);
        // Covers the ten header bytes after the magic. A damaged payload leaves this checksum
        // matching and shows up in the session layer's instead.
        r.crc_computed = calc_crc16_xmodem(f + 2, 10);
        r.crc_ok = crc_ok;
        // A frame spread over several packets belongs to the one that completed it.
        const byte_origin& o = s.origins.at(pos + r.size - 1);
        r.packet = o.packet;
        r.timestamp_us = o.timestamp_us;
        return r;
    }

    // Bytes the physical parser handed up as stray: any well-delimited frame
    // among them failed its header checksum, which the parser does not say.
    void physical_stray(physical_stream& s, std::uint64_t pos, const std::uint8_t* bytes, std::uint32_t n)
    {
        std::uint32_t from = 0;
        for (std::uint32_t p = 0; p + kP1Overhead <= n; ++p) {
            const std::uint8_t* f = bytes + p;
            if (f[0] != 0xAB || f[1] != 0xFE || (f[2] & 7u) != P1_PROTOCOL_VERSION || (f[2] >> 3) > eFrameType_Data)
                continue;
            const std::uint32_t length = (f[2] >> 3) == eFrameType_Data ? f[3] : 0;
            // The length is tested first, so the end magic is read inside the run.
            if (p + length + kP1Overhead > n || le16(f + 14 + length) != P1_END_MAGIC)
                continue;
            if (calc_crc16_xmodem(f + 2, 10) == le16(f + 12 + length))
                continue;
            if (p > from) {
                frame_record r = stray_record(s.dir, frame_layer::physical, pos + from, p - from, s.origins);
                emit(r);
            }
            frame_record bad = physical_record(s, pos + p, f, false);
            emit(bad);
            from = p + length + kP1Overhead;
            // One less, as the loop's increment then lands on the byte after the frame: a broken
            // frame of 36 bytes at 3 gives 39 for `from` and 38 here.
            p = from - 1;
        }
        if (n > from) {
            frame_record r = stray_record(s.dir, frame_layer::physical, pos + from, n - from, s.origins);
            emit(r);
        }
    }

    // Finds the stream, or makes it on the first payload for the address. The new stream's
    // interface points at its own swap and at members of the decoder, so both must stay where they
    // are.
    session_stream& session_for(direction dir, const std::uint8_t* address)
    {
        auto& slot = sessions[{index_of(dir), address_key(address)}];
        if (!slot) {
            slot = std::make_unique<session_stream>();
            slot->dir = dir;
            std::memcpy(slot->address, address, 6);
            slot->tag = utag_make(address, 0, 0);
            slot->itf.io_handler = nullptr; // the search sends nothing
            slot->itf.cb_handler = &p2_handlers;
            slot->itf.p2_Swap = slot->swap.get();
            slot->itf.cache = nullptr;
            slot->itf.pconfig = &p2_config;
            slot->swap->rx_size = 0;
        }
        return *slot;
    }

    static int on_p1_data(const u_int64_t, const void* buf, const unsigned int n, uintptr_t)
    {
        impl& d = *running;
        physical_stream& s = *d.current_physical;
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        const std::uint64_t offset = static_cast<std::uint64_t>(bytes - s.swap.data());
        if (offset == 0) {
            // Stray bytes always start at the front of the swap; a payload
            // sits 12 bytes into its frame.
            d.physical_stray(s, s.base, bytes, n);
            return 0;
        }
        const std::uint8_t* f = bytes - 12;
        frame_record r = d.physical_record(s, s.base + offset - 12, f, true);
        const std::uint64_t packet = r.packet, ts = r.timestamp_us;
        d.emit(r);
        session_stream& session = d.session_for(s.dir, f + 4);
        session.history.insert(session.history.end(), bytes, bytes + n);
        if (n != 0)
            session.origins.add(session.length, packet, ts);
        session.length += n;
        // Marked, not parsed here: run_session clears `running` when done, and the physical parser
        // may still call back and need it.
        session.dirty = true;
        // Moves the base past any stray bytes and the frame, so the next callback's offset must
        // count from the byte after it. Three stray bytes and a 20-byte payload put the payload at
        // offset 15, and the base advances by 15 - 12 + 20 + 16 = 39.
        s.base += offset - 12 + n + kP1Overhead;
        return 0;
    }

    static int on_p1_event(const u_int64_t, const unsigned int, const uintptr_t lparam, uintptr_t)
    {
        impl& d = *running;
        physical_stream& s = *d.current_physical;
        const auto* f = reinterpret_cast<const std::uint8_t*>(lparam) - 4;
        const std::uint64_t offset = static_cast<std::uint64_t>(f - s.swap.data());
        frame_record r = d.physical_record(s, s.base + offset, f, true);
        d.emit(r);
        s.base += offset + P1_CTRL_FRAME_SIZE;
        return 0;
    }

    // ---- Session layer

    void run_session(session_stream& s)
    {
        s.dirty = false;
        // Bytes not yet in the swap: the tail of the history.
        std::uint64_t next = s.base + s.swap->rx_size;
        // The swap takes what fits, behind the remainder the parser left at its front. A full swap
        // is emptied below, so there is room in the next round and the loop comes to an end.
        while (next < s.length) {
            const std::size_t room = P2_SWAP_SIZE - s.swap->rx_size;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, s.length - next));
            std::memcpy(s.swap->rx_buf + s.swap->rx_size, s.history.data() + (next - s.history_base), n);
            s.swap->rx_size = static_cast<u_int16_t>(s.swap->rx_size + n);
            next += n;
            session_hits.clear();
            current_session = &s;
            running = this;
            p2_packet_recv_process(&s.itf, s.tag, s.swap->rx_buf, s.swap->rx_size);
            running = nullptr;
            // End of what the parser has finished with, taken before a full swap is emptied: those
            // discarded bytes are not yet open to the checksum check.
            const std::uint64_t consumed_end = next - s.swap->rx_size;
            if (s.swap->rx_size == P2_SWAP_SIZE) {
                // No progress in a full swap: the receive engine discards it.
                frame_record r = stray_record(s.dir, frame_layer::session, s.base, P2_SWAP_SIZE, s.origins);
                std::memcpy(r.address, s.address, 6);
                r.has_address = true;
                r.dropped = true;
                session_hits.push_back({r, false});
                s.swap->rx_size = 0;
            }
            s.base = next - s.swap->rx_size;
            settle_session(s, consumed_end);
        }
    }

    // Puts the parser's findings in stream order with the stray runs it
    // dropped, and checks the bytes it passed over for broken frames.
    void settle_session(session_stream& s, std::uint64_t consumed_end)
    {
        // Where a hit starts beyond `accounted`, the parser has passed over the bytes between
        // without a callback, and they go out first as a dropped run: `accounted` at 100 and a
        // frame at 130 give 30 stray bytes.
        for (auto& hit : session_hits) {
            frame_record& r = hit.record;
            if (r.position > s.accounted) {
                frame_record gap = stray_record(s.dir, frame_layer::session, s.accounted,
                                                static_cast<std::uint32_t>(r.position - s.accounted), s.origins);
                std::memcpy(gap.address, s.address, 6);
                gap.has_address = true;
                gap.dropped = true;
                emit(gap);
            }
            if (hit.frame)
                s.good.push_back({r.position, r.size});
            s.accounted = std::max(s.accounted, r.position + r.size);
            emit(r);
        }
        session_hits.clear();
        // Needs the good frames of this round in `good`, so it comes after the loop.
        check_session(s, consumed_end);
        // The checksum check, the swap and the gap records may still refer to older bytes, so the
        // history is cut at the earliest of the three.
        const std::uint64_t keep_from = std::min({s.checked, s.base, s.accounted});
        if (keep_from > s.history_base) {
            s.history.erase(s.history.begin(), s.history.begin() + static_cast<std::ptrdiff_t>(keep_from - s.history_base));
            s.history_base = keep_from;
        }
        s.origins.forget_before(keep_from);
    }

    // The session parser skips a data frame with a bad checksum without a
    // word (and a control frame with one as undefined bytes): find every
    // well-delimited frame with a checksum that does not match among the
    // bytes it has passed, and report it.
    void check_session(session_stream& s, std::uint64_t consumed_end)
    {
        const std::uint8_t* h = s.history.data();
        while (s.checked < consumed_end) {
            // A good frame is skipped whole, so bytes in its payload that look like a frame start
            // are not tried.
            if (!s.good.empty() && s.good.front().position <= s.checked) {
                s.checked = std::max(s.checked, s.good.front().position + s.good.front().size);
                s.good.pop_front();
                continue;
            }
            const std::uint64_t p = s.checked;
            const std::uint8_t* f = h + (p - s.history_base);
            const std::uint64_t have = s.length - p;
            if (f[0] != 0xCC) {
                ++s.checked;
                continue;
            }
            // Too few bytes to judge: `checked` stays put, the history is kept from there, and the
            // scan resumes here when more bytes arrive. The returns below do the same.
            if (have < 3)
                return;
            if (f[1] != 0xAA || (f[2] & 7u) != P2_PROTOCOL_VERSION || (f[2] >> 3) > eFrameType_Data) {
                ++s.checked;
                continue;
            }
            const bool data = (f[2] >> 3) == eFrameType_Data;
            if (have < kP2Overhead)
                return;
            const std::uint32_t length = data ? le16(f + 4) : 0;
            // Longer than a packet may be, so it is no frame; without this test a chance start
            // could hold the scan back for up to 65535 bytes.
            if (length > options.session_packet_size) {
                ++s.checked;
                continue;
            }
            if (have < length + kP2Overhead)
                return;
            const bool delimited = le16(f + 18 + length) == P2_END_MAGIC;
            const bool crc_ok = calc_crc16_ccitt(f + 2, length + 14) == le16(f + 16 + length);
            if (!delimited || (crc_ok && !(data && f[3] > P2_DATA_DD_OFFSET))) {
                ++s.checked;
                continue;
            }
            frame_record r = session_record(s, p, f, false);
            emit(r);
            s.checked = p + r.size;
        }
    }

    // Describes the complete frame at `f`. Data and control frames share a header but differ in
    // two parts: bytes 4 and 5 are the length or the tid, and bytes 12 to 15 the task size or the
    // status, reason and two parameters. The address is the stream's, not read from the frame.
    frame_record session_record(const session_stream& s, std::uint64_t pos, const std::uint8_t* f, bool good)
    {
        frame_record r;
        r.dir = s.dir;
        r.layer = frame_layer::session;
        r.position = pos;
        std::memcpy(r.address, s.address, 6);
        r.has_address = true;
        r.version = f[2] & 7u;
        r.frame_type = f[2] >> 3;
        r.dd_offset = f[3];
        const bool data = r.frame_type == eFrameType_Data;
        r.kind = data ? frame_kind::data : frame_kind::control;
        r.length = data ? le16(f + 4) : 0;
        r.size = r.length + kP2Overhead;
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
        r.crc_computed = calc_crc16_ccitt(f + 2, r.length + 14);
        r.crc_ok = good;
        const byte_origin& o = s.origins.at(pos + r.size - 1);
        r.packet = o.packet;
        r.timestamp_us = o.timestamp_us;
        return r;
    }

    bool in_swap(const session_stream& s, const std::uint8_t* p) const
    {
        return p >= s.swap->rx_buf && p < s.swap->rx_buf + P2_SWAP_SIZE;
    }

    // The base stands still while the session parser runs, so offsets from the swap's start turn
    // straight into stream positions, unlike in the physical callbacks. Hits are stored here and
    // emitted by settle_session.
    static int on_p2_data(const u_int64_t, const void* buf, const unsigned int n, uintptr_t dwData)
    {
        impl& d = *running;
        session_stream& s = *d.current_session;
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        const std::uint64_t offset = static_cast<std::uint64_t>(bytes - s.swap->rx_buf);
        if (dwData == 0) {
            frame_record r = d.stray_record(s.dir, frame_layer::session, s.base + offset, n, s.origins);
            std::memcpy(r.address, s.address, 6);
            r.has_address = true;
            d.session_hits.push_back({r, false});
            return 0;
        }
        // The payload starts u8DDOffset bytes into its frame (16 as built).
        for (unsigned k = P2_DATA_DD_OFFSET + 1; k-- > 0;) {
            if (offset < k)
                continue;
            const std::uint8_t* f = bytes - k;
            // Start bytes, offset byte and length must all fit before a distance is accepted; a
            // start pattern at the wrong distance fails on f[3] == k.
            if (f[0] == 0xCC && f[1] == 0xAA && f[3] == k && le16(f + 4) == n) {
                d.session_hits.push_back({d.session_record(s, s.base + offset - k, f, true), true});
                return 0;
            }
        }
        return 0;
    }

    static int on_p2_event(const u_int64_t, const unsigned int, const uintptr_t lparam, uintptr_t)
    {
        impl& d = *running;
        session_stream& s = *d.current_session;
        const auto* dd = reinterpret_cast<const std::uint8_t*>(lparam);
        // The receipt of a data frame is a record of the parser's own; a
        // control frame's response lies in the swap, 12 bytes in.
        if (!d.in_swap(s, dd))
            return 0;
        const std::uint8_t* f = dd - 12;
        const std::uint64_t offset = static_cast<std::uint64_t>(f - s.swap->rx_buf);
        d.session_hits.push_back({d.session_record(s, s.base + offset, f, true), true});
        return 0;
    }

    // Adds what is still waiting in both layers to the unparsed count, so call it once, after the
    // last packet.
    void finish()
    {
        for (auto& p : physical)
            summary.unparsed_bytes += physical_rx_size(p.codec);
        for (auto& [key, s] : sessions)
            summary.unparsed_bytes += s->length - s->accounted;
    }
};

thread_local capture_decoder::impl* capture_decoder::impl::running = nullptr;

capture_decoder::capture_decoder(const decode_options& options, sink out)
    : impl_(std::make_unique<impl>(options, std::move(out)))
{
}
// Defined here, where impl is a complete type, as unique_ptr needs for the deletion.
capture_decoder::~capture_decoder() = default;
void capture_decoder::feed(const capture_packet& packet) { impl_->feed(packet); }
void capture_decoder::finish() { impl_->finish(); }
const decode_summary& capture_decoder::summary() const { return impl_->summary; }

// ---- Output

namespace {

std::string address_text(const std::uint8_t* a)
{
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFFu);
    return b;
}

const char* dir_text(direction d) { return d == direction::inbound ? "in" : "out"; }

// What a session control frame means in the windowed exchange.
const char* session_control_role(const frame_record& r)
{
    if (r.tid != E_RESPONE)
        return "";
    if (r.frame_type == eFrameType_Respone && r.status == E_REMOTE_RECV_SUCCESS)
        return "ack";
    if (r.frame_type == eFrameType_Respone && r.status == E_REMOTE_RECV_READY)
        return "ready";
    if (r.frame_type == eFrameType_Ctrl && r.status == E_REMOTE_SEND_COMPLETE)
        return "window-notice";
    return "";
}

const char* kind_text(frame_kind k)
{
    switch (k) {
    case frame_kind::data:
        return "data";
    case frame_kind::control:
        return "control";
    default:
        return "stray";
    }
}

// A window notice carries its sender's address in the packet descriptor.
std::string notice_address(const frame_record& r)
{
    // The three fields are taken apart low byte first, back into the order they had in the frame:
    // 0x0201, 0x0403 and 0x0605 give 01:02:03:04:05:06.
    const std::uint8_t a[6] = {static_cast<std::uint8_t>(r.packet_id), static_cast<std::uint8_t>(r.packet_id >> 8),
                               static_cast<std::uint8_t>(r.packet_count),
                               static_cast<std::uint8_t>(r.packet_count >> 8), static_cast<std::uint8_t>(r.task_id),
                               static_cast<std::uint8_t>(r.task_id >> 8)};
    return address_text(a);
}

bool is_window_notice(const frame_record& r)
{
    return r.layer == frame_layer::session && r.kind == frame_kind::control && r.tid == E_RESPONE &&
           r.frame_type == eFrameType_Ctrl && r.status == E_REMOTE_SEND_COMPLETE;
}

// A time before the first packet's gives 0, where the unsigned difference would wrap to a huge
// number.
double seconds_since(std::uint64_t ts, std::uint64_t first) { return ts >= first ? (ts - first) / 1e6 : 0.0; }

std::string round_trip_text(std::int64_t us)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.3fms", us / 1000.0);
    return b;
}

} // namespace

std::string format_text(const frame_record& r, std::uint64_t first)
{
    char head[64];
    std::snprintf(head, sizeof head, "%6llu %11.6f %-3s ", static_cast<unsigned long long>(r.packet),
                  seconds_since(r.timestamp_us, first), dir_text(r.dir));
    std::string line = head;
    char b[160];
    const char* crc = r.crc_ok ? "ok" : "BAD";
    if (r.kind == frame_kind::stray) {
        std::snprintf(b, sizeof b, "%s stray   %u bytes%s", r.layer == frame_layer::physical ? "P1   " : "   P2",
                      r.size, r.dropped ? " (dropped by the parser)" : "");
        return line + b;
    }
    if (r.layer == frame_layer::physical) {
        if (r.kind == frame_kind::data)
            std::snprintf(b, sizeof b, "P1    data    len=%-3u addr=%s crc=%s", r.length,
                          address_text(r.address).c_str(), crc);
        else
            std::snprintf(b, sizeof b, "P1    ctrl %-2u type=%u record=%02x%02x%02x%02x%02x%02x%02x%02x crc=%s", r.tid,
                          r.frame_type, r.record[0], r.record[1], r.record[2], r.record[3], r.record[4], r.record[5],
                          r.record[6], r.record[7], crc);
        line += b;
    } else {
        if (r.kind == frame_kind::data)
            std::snprintf(b, sizeof b, "   P2 data    task=%-5u pkt=%4u/%-4u len=%-4u size=%-8u crc=%s%s", r.task_id,
                          r.packet_id, r.packet_count, r.length, r.task_size, crc, r.resend ? "  RESEND" : "");
        else
            std::snprintf(b, sizeof b, "   P2 ctrl %-2u task=%-5u pkt=%4u/%-4u type=%u status=%u crc=%s  %s", r.tid,
                          r.task_id, r.packet_id, r.packet_count, r.frame_type, r.status, crc,
                          session_control_role(r));
        line += b;
        if (is_window_notice(r) && (r.packet_id | r.packet_count | r.task_id) != 0)
            line += " from=" + notice_address(r);
        if (r.round_trip_us >= 0)
            line += " rtt=" + round_trip_text(r.round_trip_us);
    }
    if (!r.crc_ok)
        line += " (carried " + hex4(r.crc) + ", computed " + hex4(r.crc_computed) + ")";
    return line;
}

std::string format_json(const frame_record& r, std::uint64_t first)
{
    // Keys come out in the order they are added here. The tests compare recorded output line by
    // line, so adding, moving or renaming one changes what they expect.
    nlohmann::ordered_json j;
    j["packet"] = r.packet;
    j["time"] = seconds_since(r.timestamp_us, first);
    j["timestamp_us"] = r.timestamp_us;
    j["dir"] = dir_text(r.dir);
    j["layer"] = r.layer == frame_layer::physical ? "p1" : "p2";
    j["kind"] = kind_text(r.kind);
    j["position"] = r.position;
    j["size"] = r.size;
    if (r.has_address)
        j["address"] = address_text(r.address);
    if (r.kind == frame_kind::stray) {
        j["count"] = r.size;
        if (r.layer == frame_layer::session)
            j["dropped"] = r.dropped;
        return j.dump();
    }
    j["version"] = r.version;
    j["type"] = r.frame_type;
    j["length"] = r.length;
    if (r.layer == frame_layer::physical) {
        if (r.kind == frame_kind::control) {
            j["tid"] = r.tid;
            // Sixteen digits and the terminator. A pass writes two digits and a terminator that
            // the next pass overwrites.
            char rec[17];
            for (int i = 0; i < 8; ++i)
                std::snprintf(rec + 2 * i, 3, "%02x", r.record[i]);
            j["record"] = rec;
        }
    } else {
        j["dd_offset"] = r.dd_offset;
        j["task_id"] = r.task_id;
        j["packet_id"] = r.packet_id;
        j["packet_count"] = r.packet_count;
        if (r.kind == frame_kind::data) {
            j["task_size"] = r.task_size;
            j["resend"] = r.resend;
        } else {
            j["tid"] = r.tid;
            j["status"] = r.status;
            j["reason"] = r.reason;
            j["param0"] = r.param0;
            j["param1"] = r.param1;
            j["role"] = session_control_role(r);
            if (is_window_notice(r))
                j["notice_address"] = notice_address(r);
            if (r.round_trip_us >= 0)
                j["round_trip_us"] = r.round_trip_us;
        }
    }
    j["crc"] = hex4(r.crc);
    j["crc_computed"] = hex4(r.crc_computed);
    j["crc_ok"] = r.crc_ok;
    return j.dump();
}

namespace {

struct round_trip_figures {
    std::size_t count = 0;
    std::int64_t median = 0, maximum = 0;
};

// Takes a copy because it sorts. Without round trips the figures are 0.
round_trip_figures figures_of(std::vector<std::int64_t> v)
{
    round_trip_figures f;
    f.count = v.size();
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // The middle value, or for an even count the mean of the two middle ones, cut to whole
    // microseconds: 3000 and 3001 give 3000.
    f.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    f.maximum = v.back();
    return f;
}

} // namespace

std::string format_summary_text(const decode_summary& s)
{
    const round_trip_figures rt = figures_of(s.round_trips_us);
    char b[512];
    std::snprintf(b, sizeof b,
                  "summary: packets in %llu out %llu; physical frames in %llu out %llu; session frames in %llu out "
                  "%llu; stray bytes in %llu out %llu\n"
                  "summary: checksum failures %llu; resent packets %llu; messages completed %llu; unparsed bytes "
                  "%llu\n"
                  "summary: round trips %zu, median %s, maximum %s\n",
                  (unsigned long long)s.packets[0], (unsigned long long)s.packets[1],
                  (unsigned long long)s.physical_frames[0], (unsigned long long)s.physical_frames[1],
                  (unsigned long long)s.session_frames[0], (unsigned long long)s.session_frames[1],
                  (unsigned long long)s.stray_bytes[0], (unsigned long long)s.stray_bytes[1],
                  (unsigned long long)s.checksum_failures, (unsigned long long)s.resent_packets,
                  (unsigned long long)s.messages_completed, (unsigned long long)s.unparsed_bytes, rt.count,
                  round_trip_text(rt.median).c_str(), round_trip_text(rt.maximum).c_str());
    return b;
}

std::string format_summary_json(const decode_summary& s)
{
    const round_trip_figures rt = figures_of(s.round_trips_us);
    nlohmann::ordered_json j;
    auto both = [](const std::uint64_t v[2]) { return nlohmann::ordered_json{{"in", v[0]}, {"out", v[1]}}; };
    j["summary"] = {
        {"packets", both(s.packets)},
        {"physical_frames", both(s.physical_frames)},
        {"session_frames", both(s.session_frames)},
        {"stray_bytes", both(s.stray_bytes)},
        {"checksum_failures", s.checksum_failures},
        {"resent_packets", s.resent_packets},
        {"messages_completed", s.messages_completed},
        {"unparsed_bytes", s.unparsed_bytes},
        {"round_trips", rt.count},
        {"round_trip_median_us", rt.median},
        {"round_trip_max_us", rt.maximum},
    };
    return j.dump();
}

int decode_capture(std::istream& in, const decode_options& options, std::ostream& out, std::ostream& err)
{
    // The parsers' trace lines would cost more than the decoding.
    CxSetLogPriority(CXX_LOG_SILENT);
    // Time of the first decoded packet, from which record times count. The sink reads it by
    // reference, so it has to be set before that packet is fed.
    std::uint64_t first = 0;
    bool have_first = false;
    std::string line;
    capture_decoder decoder(options, [&](const frame_record& r) {
        line = options.json ? format_json(r, first) : format_text(r, first);
        line += '\n';
        out << line;
    });
    pcapng_reader reader(in);
    capture_packet packet;
    int status = tool::EXIT_OK;
    try {
        while (reader.next(packet)) {
            // Packets of other link types are passed over, as their bytes would upset the parsers'
            // streams; they do not set the start time either.
            if (packet.link_type != kLinkTypeUser0)
                continue;
            if (!have_first) {
                first = packet.timestamp_us;
                have_first = true;
            }
            decoder.feed(packet);
        }
    } catch (const capture_format_error& e) {
        err << "decode: " << e.what() << '\n';
        // Records already written stay. The status tells of the damage, and the summary covers the
        // packets before it.
        status = tool::EXIT_DATAERR;
    }
    decoder.finish();
    if (options.summary)
        out << (options.json ? format_summary_json(decoder.summary()) + "\n" : format_summary_text(decoder.summary()));
    out.flush();
    return status;
}

} // namespace orvex::capture
