#include "endpoint/options.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "transport/address.h"
#include "orvex_host.h"
#include "orvex_limits.h"
#include "capture/pcapng.h"

namespace orvex::tool {

namespace {

// A default from orvex_limits.h, as the text of its help line.
#define DEFAULT_TEXT_(value) #value
#define DEFAULT_TEXT(value) DEFAULT_TEXT_(value)

struct setting_name {
    const char* name;
    unsigned cmd;
    unsigned min;
    unsigned max;
    const char* what;
};

// The stack's set commands a user may want, by the layer contract's numbers.
const setting_name kSettings[] = {
    {"packet-size", CMD_SESSION_SET_PACKETSIZE, 1, 65535, "session packet size, bytes (default " DEFAULT_TEXT(ORVEX_SESSION_PACKET_SIZE) ")"},
    {"retry-times", CMD_SESSION_SET_SND_RETRYTIMES, 0, 255, "stored, but it limits nothing: a window is resent until answered, dropped after 30 s without an answer"},
    {"tx-timeout", CMD_SESSION_SET_TXTIMEOUTSEC, 0, 65535, "session transmit time-out, seconds"},
    {"tx-timeout-ms", CMD_SESSION_SET_TXTIMEOUTMS, 0, 65535, "session transmit time-out, ms (0: the seconds again)"},
    {"fast-recovery", CMD_SESSION_SET_FASTRECOVERY, 0, 1, "time-out follows the round trip, 0 off, 1 on"},
    {"rx-timeout", CMD_SESSION_SET_RXTIMEOUTSEC, 0, 65535, "session receive time-out, seconds"},
    {"log-level", CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 1, 7, "log threshold, 1 verbose ... 7 silent"},
    {"window", CMD_SESSION_SET_TXWINDOW, 1, 64, "session transmit window, packets (default " DEFAULT_TEXT(ORVEX_SESSION_WINDOW) ")"},
    {"device-connect", CMD_SESSION_SET_DEVICE_CONNECT, 0, 255, "device connection state"},
    {"p1-packet-size", CMD_P1_SET_PACKETSIZE, 1, 255, "physical frame payload, bytes (default " DEFAULT_TEXT(ORVEX_PHYSICAL_PACKET_SIZE) ")"},
    {"p1-rx-timeout", CMD_P1_SET_RXTIMEOUT, 0, 255, "physical receive time-out, seconds"},
    {"p1-swap-size", CMD_P1_SET_SWAPSIZE, 1, 1048576, "physical swap buffer, bytes"},
    {"p1-device-connect", CMD_P1_SET_DEVICE_CONNECT, 0, 255, "physical device connection state"},
    {"cradle-connect", CMD_EVENT_CRADLE_SCANNERINFO, 0, 255, "sends the cradle setting frame with this value"},
    {"flow-control", CMD_P1_SET_FLOWCTRL, 0, 1, "physical send flow control, 0 off, 1 on"},
    {"channel-swap-size", CMD_CHANNEL_SET_SWAPSIZE, 1, 65535, "channel push buffer, bytes"},
};

} // namespace

std::string settings_help()
{
    std::string text = "Settings for --set NAME=VALUE:\n";
    for (const auto& s : kSettings) {
        char range[32];
        std::snprintf(range, sizeof range, "%u..%u", s.min, s.max);
        char line[160];
        std::snprintf(line, sizeof line, "  %-18s %-11s %s\n", s.name, range, s.what);
        text += line;
    }
    return text;
}

setting parse_setting(const std::string& text)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        throw CLI::ValidationError("--set", "expected NAME=VALUE, not '" + text + "'");
    const std::string name = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    for (const auto& s : kSettings) {
        if (name != s.name)
            continue;
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v, 0 == value.rfind("0x", 0) ? 16 : 10);
        (void)end;
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            throw CLI::ValidationError("--set", name + ": '" + value + "' is not a number");
        if (v < s.min || v > s.max)
            throw CLI::ValidationError("--set", name + "=" + value + " is out of range " + std::to_string(s.min) +
                                                    ".." + std::to_string(s.max));
        return setting{name, s.cmd, v};
    }
    throw CLI::ValidationError("--set", "unknown setting '" + name + "' (see --help)");
}

void add_common_options(CLI::App& verb, common_options& o)
{
    verb.add_option_function<std::vector<std::string>>(
            "--set",
            [&o](const std::vector<std::string>& items) {
                for (const auto& item : items)
                    o.settings.push_back(parse_setting(item));
            },
            "a stack setting by name (one per --set, repeatable; names below)")
        ->type_name("NAME=VALUE")
        // One value each time: the ADDRESS and flags after it stay theirs.
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    verb.add_option_function<std::string>(
            "--link",
            [&o](const std::string& text) {
                try {
                    o.link = parse_link_settings(text);
                } catch (const std::invalid_argument& e) {
                    throw CLI::ValidationError("--link", e.what());
                }
            },
            "emulate a link on this side, both directions: rate=B/s,delay=15ms,jitter=2ms,loss=0.05,dup=0.01,"
            "flip=1e-5,burst=16,burstp=0.01,seed=7")
        ->type_name("SETTINGS");
    verb.add_option("--capture", o.capture, "record what the stack writes and receives in a pcapng file")
        ->type_name("FILE.pcapng");
    verb.add_option("--capture-wire", o.capture_wire,
                    "record what crosses the wire, beneath --link (its losses, copies and flips)")
        ->type_name("FILE.pcapng");
    verb.add_option_function<std::string>(
            "--log-level", [&o](const std::string& level) { o.settings.push_back(parse_setting("log-level=" + level)); },
            "the stack's log threshold, 1 verbose ... 7 silent (the same as --set log-level=L)")
        ->type_name("L");
    verb.add_flag("--trace", o.trace_level,
                  "write the stack's trace lines to stderr; --trace=LEVEL sets their threshold (1 verbose, the "
                  "default ... 7 silent)")
        ->each([&o](const std::string&) { o.trace = true; })
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // A bare --trace arrives as "true".
                if (text == "true" || (text.size() == 1 && text[0] >= '1' && text[0] <= '7'))
                    return std::string();
                return "LEVEL must be 1 to 7, not '" + text + "'";
            },
            "[=LEVEL]"));
    verb.add_flag("--json", o.json, "one JSON object per line on stdout for each event");
    verb.add_flag("-q,--quiet", o.quiet, "only the summary and errors");
    verb.add_flag("-v,--verbose", o.verbose, "more detail");
    verb.footer(settings_help());
}

void add_reconnect_option(CLI::App& verb, common_options& o, const std::string& what_fails)
{
    // A flag with an optional value, as --trace: a bare --reconnect takes
    // no argument, so it never swallows the ADDRESS after it.
    verb.add_flag_function(
            "--reconnect",
            [&o](std::int64_t) {
                if (o.reconnect_s == 0)
                    o.reconnect_s = kDefaultReconnectSeconds;
            },
            "when the link goes away (the peer closed, a serial adapter unplugged), tell the stack, open the same "
            "address again (serial, tcp, tcp-listen) and go on; " + what_fails +
                "; wait at most SECONDS each time (default 60), then end with 69")
        ->transform(CLI::Validator(
            [&o](std::string& text) -> std::string {
                if (text == "true")
                    return std::string();
                char* end = nullptr;
                const double v = std::strtod(text.c_str(), &end);
                if (text.empty() || *end != '\0' || !(v > 0) || v > 1e6)
                    return "SECONDS must be a positive number of seconds, not '" + text + "'";
                o.reconnect_s = v;
                text = "1";
                return std::string();
            },
            "[=SECONDS]"));
}

transport_ptr wrap_transport(transport_ptr t, const common_options& o)
{
    // Innermost first: the wire-side capture sees what the emulated link
    // carried, the stack-side capture what the stack wrote and was given.
    if (!o.capture_wire.empty())
        t = capture::make_capture(std::move(t), capture::capture_writer::open(o.capture_wire, "wire"));
    if (o.link)
        t = make_link_emulator(std::move(t), *o.link);
    if (!o.capture.empty())
        t = capture::make_capture(std::move(t), capture::capture_writer::open(o.capture, "stack"));
    return t;
}

bool parse_mac(const std::string& text, mac_address& mac)
{
    std::string hex;
    for (char c : text) {
        if (c == ':' || c == '-')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        hex += c;
    }
    if (hex.size() != 12)
        return false;
    for (std::size_t i = 0; i < 6; ++i)
        mac[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

std::string format_mac(const mac_address& mac)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

CLI::Validator address_validator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                parse_address(text);
            } catch (const transport_error& e) {
                return e.what();
            }
            return std::string();
        },
        "ADDRESS");
}

CLI::Validator mac_validator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            mac_address mac;
            return parse_mac(text, mac) ? std::string() : "'" + text + "' is not six hex bytes";
        },
        "MAC");
}

} // namespace orvex::tool
