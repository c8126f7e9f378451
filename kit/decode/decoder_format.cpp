// Text and JSON forms of the decoder's records and summary.
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "decode/decoder.h"
#include "frame_scan.h"
#include "orvex_records.h"

namespace orvex::capture {

namespace {

// Renders decoder results as text or JSON. format_text and format_json each turn one frame_record
// into a line without its newline, and share the helpers for addresses, checksums, control roles
// and relative time, so both forms describe a frame alike. The two summary functions share
// figures_of for the round trips. No state is kept between calls: the result depends on the
// arguments alone, and the caller supplies the time stamp that counts as zero.
std::string address_text(const std::uint8_t* a)
{
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// Keeps the low 16 bits and fills up with zeros: 0x2A gives 002a.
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
    // A status counts only together with its frame type, so the same status under another type
    // gets no role. No role is an empty string, which format_json still writes out.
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
    // Each field gives its low byte first: packet_id 0x2211, packet_count 0x4433 and task_id
    // 0x6655 yield 11:22:33:44:55:66.
    const std::uint8_t a[6] = {static_cast<std::uint8_t>(r.packet_id), static_cast<std::uint8_t>(r.packet_id >> 8),
                               static_cast<std::uint8_t>(r.packet_count),
                               static_cast<std::uint8_t>(r.packet_count >> 8), static_cast<std::uint8_t>(r.task_id),
                               static_cast<std::uint8_t>(r.task_id >> 8)};
    return address_text(a);
}

// Check this before calling notice_address: in other frames the same fields hold ordinary task and
// packet numbers.
bool is_window_notice(const frame_record& r)
{
    return r.layer == frame_layer::session && r.kind == frame_kind::control && r.tid == E_RESPONE &&
           r.frame_type == eFrameType_Ctrl && r.status == E_REMOTE_SEND_COMPLETE;
}

// A stamp earlier than first gives 0, because the unsigned difference would wrap to a huge number.
// 2500000 against 1000000 gives 1.5.
double seconds_since(std::uint64_t ts, std::uint64_t first) { return ts >= first ? (ts - first) / 1e6 : 0.0; }

// Takes microseconds and prints milliseconds: 1234 becomes 1.234ms.
std::string round_trip_text(std::int64_t us)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.3fms", us / 1000.0);
    return b;
}

} // namespace

// Joins a common head, a fixed-width part chosen by layer and kind, and then the optional notes,
// so notes that come and go do not shift the columns.
std::string format_text(const frame_record& r, std::uint64_t first)
{
    char head[64];
    std::snprintf(head, sizeof head, "%6llu %11.6f %-3s ", static_cast<unsigned long long>(r.packet),
                  seconds_since(r.timestamp_us, first), dir_text(r.dir));
    std::string line = head;
    char b[160];
    const char* crc = r.crc_ok ? "ok" : "BAD";
    // A stray run has no header fields or checksum to show, so it returns before they are
    // formatted.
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
        // The address is left out when all three fields are zero; format_json has no such
        // condition and writes the zero address.
        if (is_window_notice(r) && (r.packet_id | r.packet_count | r.task_id) != 0)
            line += " from=" + notice_address(r);
        // Zero is a valid round trip; the default of -1 marks a frame without one.
        if (r.round_trip_us >= 0)
            line += " rtt=" + round_trip_text(r.round_trip_us);
    }
    if (!r.rejected.empty())
        line += " rejected=" + r.rejected;
    // Text shows the two checksums only when they differ from each other, going by crc_ok;
    // format_json gives them for every frame that is not stray.
    if (!r.crc_ok)
        line += " (carried " + hex4(r.crc) + ", computed " + hex4(r.crc_computed) + ")";
    return line;
}

// ordered_json keeps keys in the order they are assigned, so moving a statement changes the
// output. dump without an indent stays on one line, which gives one object per line.
std::string format_json(const frame_record& r, std::uint64_t first)
{
    nlohmann::ordered_json j;
    j["packet"] = r.packet;
    j["time"] = seconds_since(r.timestamp_us, first);
    // The absolute stamp as an exact integer, next to the relative floating-point time.
    j["timestamp_us"] = r.timestamp_us;
    j["dir"] = dir_text(r.dir);
    j["layer"] = r.layer == frame_layer::physical ? "p1" : "p2";
    j["kind"] = kind_text(r.kind);
    j["position"] = r.position;
    j["size"] = r.size;
    if (r.has_address)
        j["address"] = address_text(r.address);
    if (r.kind == frame_kind::stray) {
        // The same number as size, under a key that only stray records have.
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
            // Sixteen digits and a terminator. Each pass writes two digits and a terminator that
            // the next pass overwrites; the last one lands in rec[16].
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
    if (!r.rejected.empty())
        j["rejected"] = r.rejected;
    return j.dump();
}

namespace {

// Stays all zero when there were no round trips, so the summaries then show count 0 and a median
// of 0 instead of dropping the fields.
struct round_trip_figures {
    std::size_t count = 0;
    std::int64_t median = 0, maximum = 0;
};

// Takes a copy, since sorting must not reorder the list in the caller's summary.
round_trip_figures figures_of(std::vector<std::int64_t> v)
{
    round_trip_figures f;
    f.count = v.size();
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count averages the two middle values, and integer division drops the fraction: 100,
    // 200, 301, 900 gives (200 + 301) / 2 = 250.
    f.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    f.maximum = v.back();
    return f;
}

} // namespace

// The text ends with its own newline, whereas decode_capture has to add one after
// format_summary_json.
std::string format_summary_text(const decode_summary& s)
{
    const round_trip_figures rt = figures_of(s.round_trips_us);
    char b[512];
    // Index 0 is inbound and 1 outbound in every pair. The strings from round_trip_text are
    // temporaries that last until this call ends, so their c_str pointers stay valid for it.
    std::snprintf(b, sizeof b,
                  "summary: packets in %llu out %llu; physical frames in %llu out %llu; session frames in %llu out "
                  "%llu; stray bytes in %llu out %llu\n"
                  "summary: checksum failures %llu; resent packets %llu; messages completed %llu; unparsed bytes "
                  "%llu\n"
                  "summary: round trips %zu, median %s, maximum %s\n"
                  "summary: session packet size %u (%s)\n",
                  (unsigned long long)s.packets[0], (unsigned long long)s.packets[1],
                  (unsigned long long)s.physical_frames[0], (unsigned long long)s.physical_frames[1],
                  (unsigned long long)s.session_frames[0], (unsigned long long)s.session_frames[1],
                  (unsigned long long)s.stray_bytes[0], (unsigned long long)s.stray_bytes[1],
                  (unsigned long long)s.checksum_failures, (unsigned long long)s.resent_packets,
                  (unsigned long long)s.messages_completed, (unsigned long long)s.unparsed_bytes, rt.count,
                  round_trip_text(rt.median).c_str(), round_trip_text(rt.maximum).c_str(),
                  static_cast<unsigned>(s.session_packet_size), s.packet_size_found ? "from the frames" : "given");
    return b;
}

std::string format_summary_json(const decode_summary& s)
{
    const round_trip_figures rt = figures_of(s.round_trips_us);
    nlohmann::ordered_json j;
    // The parameter is in fact a pointer, so the size 2 is not checked; pass only the
    // per-direction arrays.
    auto both = [](const std::uint64_t v[2]) { return nlohmann::ordered_json{{"in", v[0]}, {"out", v[1]}}; };
    // The library makes an object of a braced list only when every entry is a pair that starts
    // with a string; one entry of another shape would make the whole list an array. Frame records
    // have no summary key, so a consumer can tell this line by it.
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
        {"session_packet_size", s.session_packet_size},
        {"session_packet_size_found", s.packet_size_found},
    };
    return j.dump();
}

} // namespace orvex::capture
