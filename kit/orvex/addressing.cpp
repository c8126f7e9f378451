// The options the sending verbs share: device addresses, time limits and
// message sizes.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "orvex/demo_scenario.h"
#include "orvex/verbs.h"

namespace orvex::tool {

// The reference parameter fixes the length at six in the type, so an array of another size does
// not compile and the copy cannot read past the end.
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
            // strtod stops at the first character it cannot use, so "5x" leaves end on the x and
            // is refused. The form !(v > 0) also refuses NaN, which v <= 0 would let through, and
            // the upper bound refuses infinity.
            if (text.empty() || *end != '\0' || !(v > 0) || v > 1e9)
                return text + " is not a positive number of seconds";
            return std::string();
        },
        "SECONDS");
}

std::chrono::milliseconds wait_for_peer(double timeout_s)
{
    if (timeout_s <= 0)
        return std::chrono::milliseconds(0);
    // The cast drops fractions: 1.5 s gives 1500 ms, but 0.0004 s would give 0. The floor of 1
    // keeps a short positive limit apart from the zero returned above.
    return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(timeout_s * 1000)));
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

CLI::Option* add_address_option(CLI::App& verb, std::string& address)
{
    return verb.add_option("ADDRESS", address, "serial:PATH?baud=N[&rtscts=1], tcp:HOST:PORT, tcp-listen:[HOST:]PORT, pty, stdio")
        ->required()
        ->check(address_validator());
}

// Has to run after parsing, which fills the two texts. An empty text means the option was not
// given, so the default stored by add_addressing stays.
void resolve_addressing(addressing& a)
{
    if (!a.local_text.empty())
        parse_mac(a.local_text, a.local);
    if (!a.dest_text.empty())
        parse_mac(a.dest_text, a.dest);
}

CLI::Validator sizes_validator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Scratch for the check only; the text itself is left as typed.
            std::vector<std::uint32_t> sizes;
            if (!demo::parse_sizes(text, sizes))
                return "'" + text + "' is not a list of 1 to 255 sizes, each 1 byte or more";
            for (std::uint32_t s : sizes)
                if (s > kMaxMessageSize)
                    return "a message of " + std::to_string(s) + " bytes does not fit the transmit cache (" +
                               std::to_string(kMaxMessageSize) + ")";
            return std::string();
        },
        "A,B,...");
}

} // namespace orvex::tool
