/*
 * Gathers the helpers the command verbs share. Deliveries of a streamed message are collected
 * under their tag until the announced total is there, while other messages pass straight through.
 * Addresses are handled in two steps: defaults and options are set up first, and the texts the
 * user gave are turned into addresses only after the command line has been parsed.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "demo_scenario.h"
#include "verbs.h"

namespace orvex::tool {

// Returns true when complete holds a whole message. With a total of 3000, runs of 1024, 1024 and
// 952 bytes give false, false and true.
bool message_assembler::add(const delivery& d, std::vector<std::uint8_t>& complete)
{
    if (d.kind == delivery_kind::stray)
        return false;
    if (d.kind != delivery_kind::run) {
        complete.assign(d.data, d.data + d.size);
        return true;
    }
    std::vector<std::uint8_t>& bytes = partial_[d.tag];
    bytes.insert(bytes.end(), d.data, d.data + d.size);
    if (bytes.size() < d.total)
        return false;
    // The move comes before the erase because bytes refers into the map entry that the erase
    // destroys.
    complete = std::move(bytes);
    partial_.erase(d.tag);
    return true;
}

std::FILE* open_output(const char* option, const std::string& path, bool stdout_is_link)
{
    if (path == "-" && stdout_is_link)
        throw transport_error(std::string(option) + ": standard output is the link (address stdio); name a file",
                              EXIT_USAGE);
    std::FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw transport_error(std::string(option) + ": cannot create " + path, EXIT_USAGE);
    return file;
}

void end_program(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips static destructors and exit handlers, which other running threads could still depend
    // on; hence the flushes above.
    std::_Exit(code);
}

static mac_address mac_of(const std::uint8_t (&bytes)[6])
{
    mac_address mac;
    std::copy(bytes, bytes + 6, mac.begin());
    return mac;
}

mac_address host_mac() { return mac_of(demo::kHostMac); }
mac_address device_mac() { return mac_of(demo::kDeviceMac); }

CLI::Validator positive_seconds()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // Written as !(v > 0) so that "nan" is refused too.
            if (text.empty() || *end != '\0' || !(v > 0) || v > 1e9)
                return text + " is not a positive number of seconds";
            return std::string();
        },
        "SECONDS");
}

void add_addressing(CLI::App& verb, addressing& a, const mac_address& local, const mac_address& dest)
{
    a.local = local;
    a.dest = dest;
    verb.add_option("--local", a.local_text, "this end's device address, six hex bytes (default " + format_mac(local) + ")")
        ->check(mac_validator());
    verb.add_option("--dest", a.dest_text, "the destination address, six hex bytes (default " + format_mac(dest) + ")")
        ->check(mac_validator());
}

void resolve_addressing(addressing& a)
{
    // An empty text means the option was not given, and the default stays.
    if (!a.local_text.empty())
        parse_mac(a.local_text, a.local);
    if (!a.dest_text.empty())
        parse_mac(a.dest_text, a.dest);
}

} // namespace orvex::tool
