// What every verb of the orvex program takes: stack settings by name,
// trace output, the output form, and the one place where the opened
// transport is wrapped by the decorators the options choose.
#ifndef ORVEX_KIT_ENDPOINT_OPTIONS_H
#define ORVEX_KIT_ENDPOINT_OPTIONS_H

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link_emulator/link_emulator.h"
#include "transport/transport.h"

namespace orvex::tool {

// A stack command given as --set NAME=VALUE.
struct setting {
    std::string name;
    unsigned cmd = 0;
    unsigned value = 0;
};

struct common_options {
    std::vector<setting> settings;
    std::optional<link_params> link; // --link: the link emulator on this side
    std::string capture;             // --capture: what the stack sent and received
    std::string capture_wire;        // --capture-wire: what crossed the wire, inside --link
    bool trace = false;
    int trace_level = 0; // 0: keep the stack's threshold
    // --reconnect[=SECONDS]: survive a link that goes away, waiting at most
    // this long each time for it to come back (0: the option is not given).
    double reconnect_s = 0;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
};

void add_common_options(CLI::App& verb, common_options& o);

// --reconnect[=SECONDS], for the verbs that keep a link (send, listen, sim);
// `what_fails` says in the help what the verb does with what the link took.
constexpr double kDefaultReconnectSeconds = 60;
// A simulator on tcp-listen: takes hosts in turn for as long as it runs.
constexpr double kHostsInTurnSeconds = 1e9;
void add_reconnect_option(CLI::App& verb, common_options& o, const std::string& what_fails);

// The table of --set names, one line each, for --help.
std::string settings_help();

// Parses NAME=VALUE; throws CLI::ValidationError naming --set and the reason.
setting parse_setting(const std::string& text);

// Wraps the opened transport in the decorators the common options ask for.
transport_ptr wrap_transport(transport_ptr t, const common_options& o);

// Six hex bytes, "02:00:00:00:00:01", "02-00-..." or "020000000001".
using mac_address = std::array<std::uint8_t, 6>;
bool parse_mac(const std::string& text, mac_address& mac);
std::string format_mac(const mac_address& mac);

// A CLI11 validator for addresses (the reason comes from the parser).
CLI::Validator address_validator();
CLI::Validator mac_validator();

} // namespace orvex::tool

#endif
