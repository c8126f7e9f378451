// What the verbs say and do when a link goes away and comes back.
#include <cstdio>
#include <string>

#include "orvex/verbs.h"

namespace orvex::tool {

endpoint::link_fn link_reporter(reporter& report, const std::string& address, double reconnect_s)
{
    return [&report, address, reconnect_s](const link_change& c) {
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", reconnect_s);
        if (c.up)
            report.notice("link back: " + address, "link", {{"state", "back"}, {"address", address}});
        else if (reconnect_s >= kHostsInTurnSeconds)
            report.notice("link lost: " + c.message + "; waiting for the next host on " + address, "link",
                          {{"state", "lost"}, {"address", address}, {"message", c.message}});
        else
            report.notice("link lost: " + c.message + "; opening " + address + " again (at most " + bound + " s)",
                          "link", {{"state", "lost"}, {"address", address}, {"message", c.message}});
    };
}

int send_across_resets(endpoint& ep, reporter& report, unsigned id, const std::uint8_t* data, std::size_t n,
                       const mac_address& local, const mac_address& dest, std::size_t& resends)
{
    for (;;) {
        // A message sent while the link is down would only be failed again;
        // a link that does not come back ends the link, and this wait.
        if (ep.reconnects() && !ep.wait_link_up(std::chrono::hours(24)))
            return 0;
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

} // namespace orvex::tool
