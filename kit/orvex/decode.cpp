// orvex decode FILE.pcapng|-: a capture replayed through the stack's own
// frame parsers, one line (or JSON object) per frame, then a summary.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "decode/decoder.h"
#include "orvex/verbs.h"

namespace orvex::tool {

namespace {

struct decode_verb_options {
    std::string file;
    bool json = false;
    bool no_summary = false;
    unsigned packet_size = 0; // found from the frames
};

// Bad usage, such as a file that cannot be opened, leaves by exception; a capture that fails to
// decode is reported through the return value.
int run_decode(const decode_verb_options& o)
{
    capture::decode_options d;
    d.json = o.json;
    d.summary = !o.no_summary;
    // The option's range of 1 to 65535 makes this narrowing lossless, and the 0 of an option not
    // given passes through unchanged.
    d.session_packet_size = static_cast<std::uint16_t>(o.packet_size);
    if (o.file == "-")
        return capture::decode_capture(std::cin, d, std::cout, std::cerr) ? EXIT_OK : EXIT_DATAERR;
    check_input("FILE", o.file);
    // Binary mode matters on Windows, where text mode would alter line-end bytes inside the
    // capture.
    std::ifstream in(file_path(o.file), std::ios::binary);
    if (!in)
        throw verb_error("FILE: cannot open " + o.file + ": " + std::strerror(errno), EXIT_USAGE);
    return capture::decode_capture(in, d, std::cout, std::cerr) ? EXIT_OK : EXIT_DATAERR;
}

} // namespace

verb_entry add_decode_verb(CLI::App& app)
{
    // The parser holds references into this object, and the returned callback shares its
    // ownership, so the options outlive this function and are read only when the verb runs.
    auto o = std::make_shared<decode_verb_options>();
    CLI::App* verb = app.add_subcommand("decode", "print the frames of a capture made with --capture");
    verb->add_option("FILE", o->file, "the pcapng capture, or - for standard input")->required();
    verb->add_flag("--json", o->json, "one JSON object per line");
    verb->add_flag("--no-summary", o->no_summary, "leave out the summary at the end");
    verb->add_option("--packet-size", o->packet_size,
                     "the session packet size of the stack that made the capture (default: the longest data frame "
                     "found intact, at least " + std::to_string(ORVEX_SESSION_PACKET_SIZE) + ")")
        ->check(CLI::Range(1, 65535));
    return {verb, [o] { return run_decode(*o); }};
}

} // namespace orvex::tool
