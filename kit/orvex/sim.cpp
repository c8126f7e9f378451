// orvex sim ADDRESS: the same stack playing the remote device, where a base
// station would be. --sink acknowledges and counts (the default), --echo
// sends every message back to its sender, --send FILE sends a file to the
// host once the link is up; --out FILE keeps every message received whole,
// in arrival order. Ends at the end of the link, after --count messages, or
// after --timeout; on tcp-listen a host that leaves is not the end: the
// next one is served.
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

#include "transport/address.h"
#include "endpoint/report.h"
#include "orvex_host.h"
#include "orvex/verbs.h"

namespace orvex::tool {

namespace {

struct sim_options {
    common_options common;
    addressing addr;
    std::string address;
    bool echo = false;
    bool sink = false;
    std::string send_file;
    std::string out_file;
    std::uint32_t message_size = kDefaultMessageSize;
    std::size_t count = 0;
    double timeout_s = 0;
    bool no_summary = false;
};

struct echo_job {
    std::uint64_t tag;
    std::vector<std::uint8_t> bytes;
};

struct sim_state {
    std::mutex mutex;
    std::condition_variable changed;
    message_assembler assembler;
    std::deque<echo_job> to_echo;
    std::size_t messages = 0;  // received whole
    std::size_t handled = 0;   // counted, or echoed and delivered
    std::uint64_t bytes = 0;
    std::uint64_t stray = 0;
    std::size_t echo_failures = 0;
    std::size_t echoes_abandoned = 0; // still waiting when the link ended, or failed with a link reset
    std::FILE* out = nullptr;         // --out, written under the mutex
    bool out_failed = false;
    bool echoing = false;             // an echo is waiting for its delivery
    bool link_ended = false;
    bool stopping = false;
};

// Sends a file as messages with waiting; false at the first not delivered.
bool send_file(endpoint& ep, const sim_options& o, reporter& report)
{
    std::FILE* in = open_input("--send", o.send_file);
    std::vector<std::uint8_t> chunk(o.message_size);
    unsigned id = 1;
    bool ok = true;
    std::size_t resent = 0;
    for (std::size_t n; ok && (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0; id = (id + 1) & ORVEX_MESSAGE_ID_MAX) {
        ok = send_across_resets(ep, report, id, chunk.data(), n, o.addr.local, o.addr.dest, resent) == 1;
        report.event(ok ? "delivered" : "error", {{"id", id}, {"bytes", n}});
    }
    std::fclose(in);
    return ok;
}

// Sends every message received back to its sender, one at a time, until
// told to stop. Echoes leave from a thread of their own: the data callback
// must not wait for a delivery.
// An echo goes to --dest: a message's tag carries the address it was sent
// to (this simulator's own), not its sender's.
void echo_loop(std::shared_ptr<sim_state> state, endpoint& ep, mac_address local, mac_address dest,
               std::shared_ptr<reporter> report_owner)
{
    for (;;) {
        echo_job job;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stopping || !state->to_echo.empty(); });
            if (state->to_echo.empty())
                return;
            job = std::move(state->to_echo.front());
            state->to_echo.pop_front();
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->echoing = true;
        }
        const std::uint64_t generation = ep.link_generation();
        const bool ok = ep.send(utag_id(job.tag), job.bytes.data(), job.bytes.size(), local, dest,
                                send_mode::wait) == 1;
        // The host the echo was for has gone with the link: it is
        // not sent to the next one.
        const bool reset = !ok && ep.link_generation() != generation;
        if (reset)
            report_owner->notice("echo of message " + std::to_string(utag_id(job.tag)) + " (" +
                                     std::to_string(job.bytes.size()) + " bytes) failed with the link",
                                 "failed",
                                 {{"id", utag_id(job.tag)}, {"bytes", job.bytes.size()}, {"reason", "link-reset"}});
        else
            report_owner->event(ok ? "delivered" : "error", {{"id", utag_id(job.tag)}, {"bytes", job.bytes.size()}});
        std::lock_guard<std::mutex> lock(state->mutex);
        state->echoing = false;
        ++state->handled;
        if (!ok && (state->link_ended || reset))
            ++state->echoes_abandoned;
        else if (!ok)
            ++state->echo_failures;
        state->changed.notify_all();
    }
}

// Serves until --count messages are handled, the time-out, or the end of
// the link; an echo still waiting for a host that has gone is let go.
void wait_until_done(const sim_options& o, endpoint& ep, sim_state& st, std::thread& echoer,
                     std::chrono::steady_clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> lock(st.mutex);
        const auto done = [&] { return (o.count > 0 && st.handled >= o.count) || ep.ended().has_value(); };
        if (o.timeout_s > 0)
            st.changed.wait_until(lock, deadline, done);
        else
            st.changed.wait(lock, done);
        st.stopping = true;
        st.link_ended = ep.ended().has_value();
        // An echo sent with waiting to a host that has gone would hold the
        // simulator for the stack's whole drop time: give it a moment, then
        // leave it to end with the process.
        if (st.link_ended)
            st.changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return !st.echoing; });
        if (st.echoing) {
            ++st.echoes_abandoned;
            echoer.detach();
        }
    }
}

// The summary, as far as the run got (under st.mutex), and how it ends.
int finish_sim(const sim_options& o, reporter& report, const sim_state& st, const verb_end& end)
{
    nlohmann::json fields;
    if (!o.no_summary)
        fields = {{"messages", st.messages}, {"bytes", st.bytes}, {"stray", st.stray},
                  {"echo_failures", st.echo_failures}, {"echoes_abandoned", st.echoes_abandoned}};
    const std::string text =
        std::to_string(st.messages) + " messages, " + std::to_string(st.bytes) + " bytes, " +
        std::to_string(st.stray) + " stray bytes" +
        (o.echo ? ", " + std::to_string(st.echo_failures) + " echoes not delivered" : "") +
        (st.echoes_abandoned > 0 ? ", " + std::to_string(st.echoes_abandoned) + " lost with the link" : "");
    return report.finish(fields, text, end);
}

int run_sim(sim_options& o)
{
    resolve_addressing(o.addr);
    const address_kind kind = parse_address(o.address).kind;
    const bool stdout_is_link = kind == address_kind::stdio;
    // A device outlives its hosts: on tcp-listen, as on a pseudo-terminal,
    // the next host is served once one has gone, until --count or
    // --timeout (or an interrupt) ends the simulator.
    if (kind == address_kind::tcp_listen && o.common.reconnect_s == 0)
        o.common.reconnect_s = kHostsInTurnSeconds;
    // The reporter and the state outlive this function: the stack's threads
    // and an echo still waiting at the end of the link may use them.
    auto report_owner = std::make_shared<reporter>(o.common, stdout_is_link || o.out_file == "-");
    reporter& report = *report_owner;
    auto state = std::make_shared<sim_state>();
    if (!o.out_file.empty())
        state->out = open_output("--out", o.out_file, stdout_is_link);
    const bool echo = o.echo;
    // --timeout counts from the start, the wait for a host included.
    const auto deadline = std::chrono::steady_clock::now() + wait_for_peer(o.timeout_s);
    set_summary([&o, report_owner, state](const verb_end& end) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->out != nullptr)
            std::fflush(state->out);
        finish_sim(o, *report_owner, *state, end);
    });
    endpoint& ep = endpoint::start(
        endpoint::open(o.address, o.common, {}, wait_for_peer(o.timeout_s)), o.common,
        [state, echo, report_owner](const delivery& d) {
            reporter& report = *report_owner;
            std::lock_guard<std::mutex> lock(state->mutex);
            if (d.kind == delivery_kind::stray) {
                state->stray += d.size;
                report.stray(d.size);
                return;
            }
            state->bytes += d.size;
            std::vector<std::uint8_t> message;
            if (!state->assembler.add(d, message))
                return;
            ++state->messages;
            if (state->out != nullptr && std::fwrite(message.data(), 1, message.size(), state->out) != message.size())
                state->out_failed = true;
            report.event("received", {{"id", d.id}, {"bytes", message.size()}});
            if (echo)
                state->to_echo.push_back(echo_job{d.tag, std::move(message)});
            else
                ++state->handled;
            state->changed.notify_all();
        },
        [state](const link_end&) { state->changed.notify_all(); },
        [state, report_owner, say = link_reporter(report, o.address, o.common.reconnect_s)](const link_change& c) {
            say(c);
            if (c.up)
                return;
            std::lock_guard<std::mutex> lock(state->mutex);
            for (const auto& cut : state->assembler.drop_partial())
                report_owner->notice("message " + std::to_string(cut.id) + " was cut off by the link", "failed",
                                     {{"id", cut.id}, {"reason", "link-reset"}});
        });
    report.note("sim: serving " + ep.address());

    std::thread echoer;
    if (echo) {
        echoer = std::thread(echo_loop, state, std::ref(ep), o.addr.local, o.addr.dest, report_owner);
    }

    bool sent_ok = true;
    if (!o.send_file.empty())
        sent_ok = send_file(ep, o, report);

    wait_until_done(o, ep, *state, echoer, deadline);
    state->changed.notify_all();
    if (echoer.joinable())
        echoer.join();
    const auto how = ep.ended();
    ep.stop(std::chrono::milliseconds(250));

    claim_ending();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->out != nullptr && std::fflush(state->out) != 0)
        state->out_failed = true;
    verb_end end;
    if (state->out_failed)
        end = {EXIT_IOERR, "--out: cannot write " + o.out_file};
    else if (how && how->failed)
        end = {how->code, how->message};
    else if (!sent_ok || state->echo_failures != 0)
        end = {EXIT_UNAVAILABLE, ""};
    return finish_sim(o, report, *state, end);
}

} // namespace

verb_entry add_sim_verb(CLI::App& app)
{
    auto o = std::make_shared<sim_options>();
    CLI::App* verb = app.add_subcommand("sim", "play the remote device at ADDRESS (e.g. pty, tcp-listen:PORT)");
    add_address_option(*verb, o->address);
    auto* echo = verb->add_flag("--echo", o->echo, "send every message back to its sender");
    auto* sink = verb->add_flag("--sink", o->sink, "acknowledge and count (the default)");
    echo->excludes(sink);
    verb->add_option("--send", o->send_file, "send this file to the host once the link is up")
        ->check(CLI::Validator(existing_file_problem, "FILE"));
    verb->add_option("--out", o->out_file, "write every message received whole to this file in arrival order (- stdout)");
    verb->add_option("--message-size", o->message_size, "bytes per message of --send (default 65536)")
        ->check(CLI::Range(std::uint32_t{1}, kMaxMessageSize));
    verb->add_option("--count", o->count, "end after this many messages (echoed ones once delivered)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000000}));
    verb->add_option("--timeout", o->timeout_s, "end after this many seconds")->check(positive_seconds());
    add_addressing(*verb, o->addr, device_mac(), host_mac());
    add_reconnect_option(*verb, o->common,
                         "an echo the link took is not sent again (its host has gone); --send sends again what it took; "
                         "on tcp-listen hosts are served in turn without it, waiting for the next with no bound");
    // For a simulator started by another program, whose stdout it shares.
    verb->add_flag("--no-summary", o->no_summary)->group("");
    add_common_options(*verb, o->common);
    return {verb, [o]() -> int { return run_sim(*o); }};
}

} // namespace orvex::tool
