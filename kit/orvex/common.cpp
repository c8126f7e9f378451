/*
 * Gives the verbs their shared plumbing: opening outputs, ending the process, reading addresses
 * and time limits, and carrying sends over a link that drops. Addresses take two steps, with
 * add_addressing storing defaults and binding option texts before parsing, and resolve_addressing
 * applying the texts afterwards. For a link that reconnects, link_reporter only announces the
 * changes, while send_across_resets does the waiting and repeating.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvex/demo_scenario.h"
#include "orvex_host.h"
#include "orvex/verbs.h"

namespace orvex::tool {

std::FILE* open_output(const char* option, const std::string& path, bool stdout_is_link)
{
    if (path == "-" && stdout_is_link)
        throw verb_error(std::string(option) + ": standard output is the link (address stdio); name a file",
                              EXIT_USAGE);
    // An existing file is emptied on opening. For "-" the caller gets stdout itself, not a handle
    // of its own.
    std::FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw verb_error(std::string(option) + ": cannot create " + path, EXIT_USAGE);
    return file;
}

// _Exit runs no destructors and no atexit handlers, so the two standard streams are flushed by
// hand first. Other files still open are not flushed here.
void end_program(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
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

endpoint::link_fn link_reporter(reporter& report, const std::string& address, double reconnect_s)
{
    // The reporter is captured by reference and must outlive the callback; the address and the
    // limit are copied.
    return [&report, address, reconnect_s](const link_change& c) {
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", reconnect_s);
        if (c.up)
            report.notice("link back: " + address, "link", {{"state", "back"}, {"address", address}});
        else
            report.notice("link lost: " + c.message + "; opening " + address + " again (at most " + bound + " s)",
                          "link", {{"state", "lost"}, {"address", address}, {"message", c.message}});
    };
}

// Blocks until the message is delivered, fails for a reason other than a reset, or the link stays
// down. The data must stay valid throughout, since each attempt sends it anew.
int send_across_resets(endpoint& ep, reporter& report, unsigned id, const std::uint8_t* data, std::size_t n,
                       const mac_address& local, const mac_address& dest, std::size_t& resends)
{
    for (;;) {
        // A message sent while the link is down would only be failed again;
        // a link that does not come back ends the link, and this wait.
        if (ep.reconnects() && !ep.wait_link_up(std::chrono::hours(24)))
            return 0;
        // Read before the send, so that a reset during it shows as a changed number: 3 before and
        // 4 after a failed send means try again, 3 and 3 means the failure is returned.
        const std::uint64_t generation = ep.link_generation();
        const int result = ep.send(id, data, n, local, dest, send_mode::wait);
        if (result == 1 || !ep.reconnects() || ep.link_generation() == generation)
            return result;
        ++resends;
        report.notice("message " + std::to_string(id) + " (" + std::to_string(n) +
                          " bytes) failed with the link; sending it again once the link is back",
                      "failed", {{"id", id}, {"bytes", n}, {"reason", "link-reset"}});
    }
}

void resolve_addressing(addressing& a)
{
    if (!a.local_text.empty())
        parse_mac(a.local_text, a.local);
    if (!a.dest_text.empty())
        parse_mac(a.dest_text, a.dest);
}

} // namespace orvex::tool
