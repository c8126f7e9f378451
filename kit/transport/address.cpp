/*
 * Turns an address text into a checked address and opens the transport its kind calls for.
 * parse_address picks the kind by exact word or by prefix, then hands the rest of the text to
 * split_host_port or parse_serial, which fill in the same address object. Whatever they refuse
 * goes through malformed, which throws a usage failure quoting the whole text. No device or socket
 * is touched until open_transport dispatches on the kind.
 */
#include "transport/address.h"

#include <charconv>
#include <limits>

namespace orvex::tool {

static constexpr char kInheritedPrefix[] = "--orvex-stream=";

[[noreturn]] static void malformed(const std::string& text, const std::string& reason)
{
    throw transport_error("address " + text + ": " + reason, failure::usage);
}

static bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Succeeds when the whole string is one number that fits T. from_chars skips no blanks and takes
// no plus sign, so " 80" and "+80" fail. "80x" fails too, but out then already holds 80, so a
// caller must not use it after false.
template <typename T> static bool parse_number(const std::string& s, T& out)
{
    if (s.empty())
        return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

static std::uint16_t parse_port(const std::string& text, const std::string& s)
{
    std::uint32_t port = 0;
    // The range is checked before the cast below, which would turn 70000 into 4464.
    if (!parse_number(s, port) || port > 65535)
        malformed(text, "port must be a number from 0 to 65535, not '" + s + "'");
    return static_cast<std::uint16_t>(port);
}

// HOST:PORT, with [v6] brackets allowed around the host.
static void split_host_port(const std::string& text, const std::string& rest, bool host_optional, address& a)
{
    std::string host;
    std::string port;
    if (starts_with(rest, "[")) {
        const auto close = rest.find(']');
        // For [::1]:80 the bracket closes at index 4, so the host is the 3 characters from index 1
        // and the port starts at index 6. The size test comes first so that a bare [::1] is
        // refused before the character after the bracket is looked at.
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            malformed(text, "expected [HOST]:PORT");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        // The last colon splits, so ::1:80 without brackets still gives host ::1 and port 80.
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos) {
            if (!host_optional)
                malformed(text, "expected HOST:PORT");
            port = rest;
        } else {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
    }
    if (!host_optional && host.empty())
        malformed(text, "the host is missing");
    a.host = host;
    a.port = parse_port(text, port);
    // Relies on parse_address having set the kind before the call; tcp-listen keeps port 0, which
    // lets the system pick one.
    if (a.kind == address_kind::tcp && a.port == 0)
        malformed(text, "port 0 cannot be connected to");
}

static void parse_serial(const std::string& text, const std::string& rest, address& a)
{
    const auto query = rest.find('?');
    a.path = rest.substr(0, query);
    if (a.path.empty())
        malformed(text, "the serial device path is missing");
    if (query == std::string::npos)
        return;
    std::string params = rest.substr(query + 1);
    std::size_t at = 0;
    // In baud=9600&rtscts=1 the items start at 0 and 10, and the last one leaves at = 19, past the
    // size of 18. Because at may equal the size, a trailing '&' or a bare '?' yields an empty
    // item, refused below as an unknown setting. A repeated key overwrites the earlier value.
    while (at <= params.size()) {
        const auto amp = std::min(params.find('&', at), params.size());
        const std::string item = params.substr(at, amp - at);
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        if (key == "baud") {
            if (!parse_number(value, a.baud) || a.baud == 0)
                malformed(text, "baud must be a positive number, not '" + value + "'");
        } else if (key == "rtscts") {
            if (value != "0" && value != "1")
                malformed(text, "rtscts must be 0 or 1, not '" + value + "'");
            a.rtscts = value == "1";
        } else {
            malformed(text, "unknown serial setting '" + key + "' (baud, rtscts)");
        }
        at = amp + 1;
    }
}

bool is_inherited_stream_argument(const std::string& text) { return starts_with(text, kInheritedPrefix); }

address parse_address(const std::string& text)
{
    address a;
    a.text = text;
    if (text == "pty") {
        a.kind = address_kind::pty;
    } else if (text == "stdio") {
        a.kind = address_kind::stdio;
    } else if (starts_with(text, "serial:")) {
        a.kind = address_kind::serial;
        parse_serial(text, text.substr(7), a);
    } else if (starts_with(text, "tcp-listen:")) {
        a.kind = address_kind::tcp_listen;
        split_host_port(text, text.substr(11), true, a);
    } else if (starts_with(text, "tcp:")) {
        a.kind = address_kind::tcp;
        split_host_port(text, text.substr(4), false, a);
    } else if (is_inherited_stream_argument(text)) {
        a.kind = address_kind::inherited;
        // Kept whole, prefix included, because open_inherited passes the path on as the complete
        // argument.
        a.path = text;
    } else {
        malformed(text, "expected serial:PATH?baud=N, tcp:HOST:PORT, tcp-listen:[HOST:]PORT, pty or stdio");
    }
    return a;
}

transport_ptr open_transport(const address& a, const bound_fn& bound, std::chrono::milliseconds wait)
{
    switch (a.kind) {
    case address_kind::serial:
        return open_serial(a);
    case address_kind::tcp:
        return open_tcp(a, wait);
    case address_kind::tcp_listen:
        return open_tcp_listen(a, bound, wait);
    case address_kind::pty:
        return open_pty(a, bound);
    case address_kind::stdio:
        return open_stdio(a);
    case address_kind::inherited:
        return open_inherited(a);
    }
    // No default case above, so this is reached just for a kind outside the enumeration.
    throw transport_error("address " + a.text + ": unknown kind", failure::usage);
}

transport_ptr open_transport(const std::string& text, const bound_fn& bound, std::chrono::milliseconds wait)
{
    return open_transport(parse_address(text), bound, wait);
}

} // namespace orvex::tool
