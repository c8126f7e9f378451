// Decodes a whole capture file: packets in, records and summary out.
#include "decode/decoder.h"

namespace orvex::capture {

bool decode_capture(std::istream& in, const decode_options& options, std::ostream& out, std::ostream& err)
{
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
    bool whole = true;
    try {
        while (reader.next(packet)) {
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
        whole = false;
    }
    decoder.finish();
    if (options.summary)
        out << (options.json ? format_summary_json(decoder.summary()) + "\n" : format_summary_text(decoder.summary()));
    out.flush();
    return whole;
}

} // namespace orvex::capture
