// Decodes a whole capture file: packets in, records and summary out.
#include "decode/decoder.h"

namespace orvex::capture {

bool decode_capture(std::istream& in, const decode_options& options, std::ostream& out, std::ostream& err)
{
    // The packets are read first: the session packet size, unless given,
    // comes from the frames of the whole capture.
    std::vector<capture_packet> packets;
    bool whole = true;
    try {
        pcapng_reader reader(in);
        capture_packet packet;
        while (reader.next(packet))
            if (packet.link_type == kLinkTypeUser0)
                packets.push_back(std::move(packet));
    } catch (const capture_format_error& e) {
        err << "decode: " << e.what() << '\n';
        whole = false;
    }
    decode_options used = options;
    if (used.session_packet_size == 0)
        used.session_packet_size = capture_decoder::find_session_packet_size(packets);

    const std::uint64_t first = packets.empty() ? 0 : packets.front().timestamp_us;
    std::string line;
    capture_decoder decoder(used, [&](const frame_record& r) {
        line = used.json ? format_json(r, first) : format_text(r, first);
        line += '\n';
        out << line;
    });
    for (const capture_packet& p : packets)
        decoder.feed(p);
    decoder.finish();
    decode_summary summary = decoder.summary();
    summary.packet_size_found = options.session_packet_size == 0;
    if (used.summary)
        out << (used.json ? format_summary_json(summary) + "\n" : format_summary_text(summary));
    out.flush();
    return whole;
}

} // namespace orvex::capture
