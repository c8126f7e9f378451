// Replays a wire capture over the stack's own frame scanner, searching one
// stream per direction (and per peer address for the session frames) as the
// stack's codecs do, and describes every frame, every stray byte and every
// frame the codecs reject, with a summary of the exchange.
#ifndef ORVEX_KIT_DECODE_DECODER_H
#define ORVEX_KIT_DECODE_DECODER_H

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "orvex_limits.h"
#include "capture/pcapng.h"

namespace orvex::capture {

struct decode_options {
    bool json = false;    // one JSON object per line instead of text
    bool summary = true;  // the summary after the frames
    // Longest session data frame the parsers accept, as configured in the
    // stack that made the capture; 0: decode_capture finds it from the
    // frames (the capture_decoder itself takes 0 for the default).
    std::uint16_t session_packet_size = ORVEX_SESSION_PACKET_SIZE;
};

enum class frame_layer { physical, session };
enum class frame_kind { data, control, stray };

// One physical frame, one session frame or one run of stray bytes.
struct frame_record {
    std::uint64_t packet = 0;       // capture packet holding the frame's last byte
    std::uint64_t timestamp_us = 0; // that packet's time stamp
    direction dir = direction::inbound;
    frame_layer layer = frame_layer::physical;
    frame_kind kind = frame_kind::data;
    std::uint64_t position = 0; // offset in its stream (direction, and address for session frames)
    std::uint32_t size = 0;     // bytes of the whole frame, or of the stray run
    std::uint8_t address[6] = {};
    bool has_address = false;
    unsigned frame_type = 0; // bits 3-7 of the descriptor byte
    unsigned version = 0;    // bits 0-2
    unsigned length = 0;     // payload length L
    bool crc_ok = true;
    std::string rejected;           // why the stack's parser passed the frame over; empty for a good frame
    std::uint16_t crc = 0;          // as carried
    std::uint16_t crc_computed = 0; // over the bytes the frame's checksum covers
    // Physical control frames: the device frame type number and its record.
    unsigned tid = 0;
    std::uint8_t record[8] = {};
    // Session frames.
    unsigned dd_offset = 0;
    unsigned task_id = 0, packet_id = 0, packet_count = 0;
    std::uint32_t task_size = 0; // data frames
    unsigned status = 0, reason = 0, param0 = 0, param1 = 0; // control frames
    bool resend = false;         // a data packet seen before in this direction
    std::int64_t round_trip_us = -1; // acknowledgements: since the packet they answer
    // Stray runs: whether the session parser dropped them without handing
    // them up (bytes before a frame found in the same pass).
    bool dropped = false;
};

struct decode_summary {
    std::uint64_t packets[2] = {};          // capture packets, by direction (inbound, outbound)
    std::uint64_t physical_frames[2] = {};
    std::uint64_t session_frames[2] = {};
    std::uint64_t stray_bytes[2] = {};
    std::uint64_t checksum_failures = 0;
    std::uint64_t resent_packets = 0;
    std::uint64_t messages_completed = 0; // every packet acknowledged by the other side
    std::uint64_t unparsed_bytes = 0; // left in the parsers at the end: an incomplete frame
    std::vector<std::int64_t> round_trips_us;
    std::uint16_t session_packet_size = 0; // the parsers' limit
    bool packet_size_found = false;        // found from the frames, not given
};

// Feeds packets one by one; records come out through the sink in the order
// the stack's parsers would find them.
class capture_decoder {
public:
    using sink = std::function<void(const frame_record&)>;
    capture_decoder(const decode_options& options, sink out);
    ~capture_decoder();
    capture_decoder(const capture_decoder&) = delete;
    capture_decoder& operator=(const capture_decoder&) = delete;

    void feed(const capture_packet& packet);
    // Counts what is left in the parsers; call once after the last packet.
    void finish();
    const decode_summary& summary() const;
    // The session packet size the stack that wrote these packets used: the
    // longest data frame found intact anywhere in them (its length checked
    // by its checksum and end magic), and at least the default.
    static std::uint16_t find_session_packet_size(const std::vector<capture_packet>& packets);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Text and JSON forms of a record and of the summary.
std::string format_text(const frame_record& r, std::uint64_t first_timestamp_us);
std::string format_json(const frame_record& r, std::uint64_t first_timestamp_us);
std::string format_summary_text(const decode_summary& s);
std::string format_summary_json(const decode_summary& s);

// Decodes a whole capture to `out`; diagnostics go to `err`. Returns false
// for a capture that is damaged or not a capture (after printing what could
// be read).
bool decode_capture(std::istream& in, const decode_options& options, std::ostream& out, std::ostream& err);

} // namespace orvex::capture

#endif
