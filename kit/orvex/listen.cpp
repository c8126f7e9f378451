// orvex listen ADDRESS: prints each delivery of the stack (tag, id, size,
// kind) or writes the bytes to --out in arrival order, until --count
// messages, --timeout, or the end of the link.
#include <chrono>
#include <cstdio>
#include <memory>

#include "transport/address.h"
#include "endpoint/report.h"
#include "orvex_host.h"
#include "orvex/verbs.h"

namespace orvex::tool {

namespace {

struct listen_options {
    common_options common;
    std::string address;
    std::string out;
    std::size_t count = 0;
    double timeout_s = 0;
};

struct listen_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t stray = 0;
    bool write_failed = false;
    message_assembler assembler;
};

std::string mac_of_tag(std::uint64_t tag)
{
    mac_address mac;
    utag_copy_mac(tag, mac.data());
    return format_mac(mac);
}

// The stack over the link: every delivery counted (and written to --out),
// a message the link cut off said so.
endpoint& start_listening(const listen_options& o, reporter& report, const std::shared_ptr<listen_state>& state,
                          std::FILE* out)
{
    return endpoint::start(
        endpoint::open(o.address, o.common, {}, wait_for_peer(o.timeout_s)), o.common,
        [state, out, &report](const delivery& d) {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Every delivery goes to --out, stray bytes too: over a link
            // without session framing they are all there is.
            if (out != nullptr && std::fwrite(d.data, 1, d.size, out) != d.size)
                state->write_failed = true;
            if (d.kind == delivery_kind::stray) {
                state->stray += d.size;
                report.stray(d.size);
                return;
            }
            state->bytes += d.size;
            std::vector<std::uint8_t> message;
            const bool complete = state->assembler.add(d, message);
            report.event("received", {{"id", d.id}, {"address", mac_of_tag(d.tag)}, {"kind", kind_name(d.kind)},
                                      {"bytes", d.size}, {"total", d.total}});
            if (complete) {
                ++state->messages;
                state->changed.notify_all();
            }
        },
        [state](const link_end&) { state->changed.notify_all(); },
        [state, &report, say = link_reporter(report, o.address, o.common.reconnect_s)](const link_change& c) {
            say(c);
            if (c.up)
                return;
            // The stack drops what it held of the old link: so does the count.
            std::lock_guard<std::mutex> lock(state->mutex);
            for (const auto& cut : state->assembler.drop_partial())
                report.notice("message " + std::to_string(cut.id) + " was cut off by the link after " +
                                  std::to_string(cut.bytes) + " bytes",
                              "failed", {{"id", cut.id}, {"bytes", cut.bytes}, {"reason", "link-reset"}});
        });
}

// Until --count messages, the time-out or the end of the link; true when
// the time-out ended it.
bool wait_until_done(const listen_options& o, endpoint& ep, listen_state& state,
                     std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(state.mutex);
    const auto done = [&] { return (o.count > 0 && state.messages >= o.count) || ep.ended().has_value(); };
    if (o.timeout_s > 0)
        return !state.changed.wait_until(lock, deadline, done);
    state.changed.wait(lock, done);
    return false;
}

// The summary, as far as the run got (under state.mutex), and how it ends.
int finish_listen(reporter& report, const listen_state& state, const verb_end& end)
{
    return report.finish({{"messages", state.messages}, {"bytes", state.bytes}, {"stray", state.stray}},
                         std::to_string(state.messages) + " messages, " + std::to_string(state.bytes) + " bytes, " +
                             std::to_string(state.stray) + " stray bytes",
                         end);
}

int run_listen(listen_options& o)
{
    const bool stdout_is_link = parse_address(o.address).kind == address_kind::stdio;
    std::FILE* out = o.out.empty() ? nullptr : open_output("--out", o.out, stdout_is_link);
    reporter report(o.common, stdout_is_link || o.out == "-");
    auto state = std::make_shared<listen_state>();
    set_summary([&report, state, out](const verb_end& end) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (out != nullptr)
            std::fflush(out);
        finish_listen(report, *state, end);
    });

    // --timeout counts from the start, the wait for a peer included.
    const auto deadline = std::chrono::steady_clock::now() + wait_for_peer(o.timeout_s);
    endpoint& ep = start_listening(o, report, state, out);
    const bool timed_out = wait_until_done(o, ep, *state, deadline);
    const auto how = ep.ended();
    ep.stop(std::chrono::milliseconds(250));

    claim_ending();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (out != nullptr && std::fflush(out) != 0)
        state->write_failed = true;
    verb_end end;
    if (state->write_failed)
        end = {EXIT_IOERR, "--out: cannot write " + o.out};
    else if (o.count > 0 && state->messages >= o.count)
        end = {};
    else if (how && how->failed)
        end = {how->code, how->message};
    else if (o.count > 0)
        end = {EXIT_UNAVAILABLE, std::to_string(state->messages) + " of " + std::to_string(o.count) + " messages " +
                                     (timed_out ? "before the time-out" : "before the peer closed the link")};
    return finish_listen(report, *state, end);
}

} // namespace

verb_entry add_listen_verb(CLI::App& app)
{
    auto o = std::make_shared<listen_options>();
    CLI::App* verb = app.add_subcommand("listen", "print or store what the device at ADDRESS sends");
    add_address_option(*verb, o->address);
    verb->add_option("--out", o->out, "write every delivered byte (stray bytes too) to this file in arrival order (- stdout)");
    verb->add_option("--count", o->count, "end after this many messages")->check(CLI::Range(std::size_t{1}, std::size_t{1000000000}));
    verb->add_option("--timeout", o->timeout_s, "end after this many seconds")->check(positive_seconds());
    add_reconnect_option(*verb, o->common, "a streamed message the link cut off is said so and not counted");
    add_common_options(*verb, o->common);
    return {verb, [o]() -> int { return run_listen(*o); }};
}

} // namespace orvex::tool
