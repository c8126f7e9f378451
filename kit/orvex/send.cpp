// orvex send ADDRESS FILE|-: the input as messages of at most
// --message-size bytes, one after another, each with waiting unless told
// otherwise. Exit 0 only when every message was delivered (and, with
// --replies, every byte came back).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "transport/address.h"
#include "orvex/demo_scenario.h"
#include "endpoint/not_delivered.h"
#include "orvex_host.h"
#include "endpoint/report.h"
#include "orvex/verbs.h"

namespace orvex::tool {

namespace {

struct send_options {
    common_options common;
    addressing addr;
    std::string address;
    std::string input;
    std::uint32_t message_size = kDefaultMessageSize;
    unsigned first_id = 1;
    bool no_wait = false;
    bool raw = false;
    bool bare = false;
    std::string replies;
    double timeout_s = 60;
};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// What the peer sends back, written in arrival order.
struct reply_sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::FILE* file = nullptr;
    std::uint64_t bytes = 0;
    bool write_failed = false;
};

// What one run of the verb found, phase by phase. The main thread counts
// under the lock; an interrupt or a failed link reads it from another.
struct send_tally {
    mutable std::mutex mutex;
    std::condition_variable settled; // in_flight went false
    clock_type::time_point start = clock_type::now();
    bool in_flight = false; // a message is with the stack, not yet delivered (or taken)
    bool cut_short = false; // the link ended before the whole input was sent
    std::uint64_t total = 0; // input size, when known
    std::uint64_t sent_bytes = 0;
    std::size_t messages = 0;
    std::size_t confirmed = 0;
    std::size_t long_confirmed = 0; // longer than the default packet size
    std::size_t resent = 0;
    double seconds = 0;
    std::string failure; // why a message was not delivered or taken
    std::uint64_t returned = 0;
    bool replies_ok = true;
    std::string replies_cut; // what ended the wait for replies, seen before this side closes the link
};

// The link may end while the main thread is held in a waiting send (then
// the program ends at once) or while it waits for the replies.
std::atomic<bool> g_finished{false};
std::atomic<std::uint64_t> g_stray_bytes{0};

send_mode mode_of(const send_options& o)
{
    return o.bare ? send_mode::bare : o.raw ? send_mode::raw : o.no_wait ? send_mode::no_wait : send_mode::wait;
}

unsigned packet_size_set(const send_options& o)
{
    unsigned packet_size = 0;
    for (const setting& s : o.common.settings)
        if (s.cmd == CMD_SESSION_SET_PACKETSIZE)
            packet_size = s.value;
    return packet_size;
}

// The stack over the link, with replies kept and a lost link ending the
// program while a message is on its way (the stack holds the main thread
// until it gives the message up). Between messages, the main thread sees
// the end itself: a peer that leaves once it has all it was sent is no
// failure.
endpoint& start_link(const send_options& o, reporter& report, const std::shared_ptr<reply_sink>& replies,
                     send_tally& t)
{
    const bool collect = replies->file != nullptr;
    return endpoint::start(
        endpoint::open(o.address, o.common), o.common,
        [replies, collect, &report](const delivery& d) {
            if (d.kind == delivery_kind::stray) {
                g_stray_bytes += d.size;
                report.stray(d.size);
                return;
            }
            if (!collect)
                return;
            std::lock_guard<std::mutex> lock(replies->mutex);
            if (std::fwrite(d.data, 1, d.size, replies->file) != d.size)
                replies->write_failed = true;
            replies->bytes += d.size;
            replies->changed.notify_all();
        },
        [replies, &t](const link_end& how) {
            if (g_finished)
                return;
            bool in_flight = false;
            {
                // The acknowledgement that came just before the end may
                // still be on its way through the stack.
                std::unique_lock<std::mutex> lock(t.mutex);
                t.settled.wait_for(lock, std::chrono::seconds(2), [&] { return !t.in_flight; });
                in_flight = t.in_flight;
            }
            if (in_flight)
                end_abruptly({how.code, how.message});
            std::lock_guard<std::mutex> lock(replies->mutex);
            replies->changed.notify_all();
        },
        link_reporter(report, o.address, o.common.reconnect_s));
}

// The input, message by message, until its end or the first message not
// delivered (or not taken).
void send_messages(const send_options& o, endpoint& ep, reporter& report, std::FILE* in, send_tally& t)
{
    const send_mode mode = mode_of(o);
    const unsigned packet_size = packet_size_set(o);
    std::vector<std::uint8_t> chunk(o.message_size);
    unsigned id = o.first_id;
    const auto start = clock_type::now();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.start = start;
    }
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
        if (n == 0)
            break;
        const auto t0 = clock_type::now();
        const std::uint64_t read_before = ep.bytes_read();
        const std::uint64_t stray_before = g_stray_bytes;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            t.in_flight = true;
        }
        // Set first, so that a link ending now is seen here or ends the
        // program (start_link).
        if (ep.ended()) {
            std::lock_guard<std::mutex> lock(t.mutex);
            t.in_flight = false;
            t.settled.notify_all();
            t.cut_short = true;
            break;
        }
        int result = 0;
        std::size_t resent = 0;
        if (mode == send_mode::wait) {
            result = send_across_resets(ep, report, id, chunk.data(), n, o.addr.local, o.addr.dest, resent);
        } else {
            result = ep.send(id, chunk.data(), n, o.addr.local, o.addr.dest, mode);
            // Without waiting, a full transmit cache refuses: wait for room.
            while (result != 1 && seconds_since(t0) < o.timeout_s) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                result = ep.send(id, chunk.data(), n, o.addr.local, o.addr.dest, mode);
            }
        }
        std::unique_lock<std::mutex> lock(t.mutex);
        t.in_flight = false;
        t.settled.notify_all();
        t.resent += resent;
        ++t.messages;
        const double ms = seconds_since(t0) * 1e3;
        if (result != 1) {
            report.end_progress();
            if (mode == send_mode::wait) {
                failed_send f;
                f.id = id;
                f.bytes = n;
                f.address = o.address;
                const std::uint64_t read = ep.bytes_read() - read_before;
                const std::uint64_t stray = g_stray_bytes - stray_before;
                f.answered_bytes = read > stray ? read - stray : 0;
                f.packet_size = packet_size;
                f.long_delivered_before = t.long_confirmed;
                t.failure = not_delivered_reason(f);
            } else {
                t.failure = "message " + std::to_string(id) + " (" + std::to_string(n) + " bytes) refused by the stack";
            }
            report.event("error", {{"id", id}, {"bytes", n}, {"ms", ms},
                                   {"message", mode == send_mode::wait ? "not delivered" : "refused by the stack"}});
            break;
        }
        ++t.confirmed;
        t.long_confirmed += n > kDefaultPacketSize ? 1 : 0;
        t.sent_bytes += n;
        lock.unlock();
        report.event(mode == send_mode::wait ? "delivered" : "sent", {{"id", id}, {"bytes", n}, {"ms", ms}});
        report.progress(t.sent_bytes, std::max(t.total, t.sent_bytes));
        id = (id + 1) & ORVEX_MESSAGE_ID_MAX;
    }
    std::lock_guard<std::mutex> lock(t.mutex);
    t.seconds = seconds_since(start);
}

// After the last message: the replies, or without waiting until the stack
// has sent what it took.
void drain(const send_options& o, endpoint& ep, reply_sink& replies, send_tally& t)
{
    if (replies.file != nullptr && t.failure.empty()) {
        std::unique_lock<std::mutex> lock(replies.mutex);
        replies.changed.wait_for(lock, std::chrono::duration<double>(o.timeout_s), [&] {
            return replies.bytes >= t.sent_bytes || ep.ended().has_value();
        });
        // Bytes that arrived before the end of the link may still be on
        // their way through the stack.
        if (replies.bytes < t.sent_bytes && ep.ended())
            replies.changed.wait_for(lock, std::chrono::seconds(2), [&] { return replies.bytes >= t.sent_bytes; });
        const auto how = ep.ended();
        std::lock_guard<std::mutex> tally_lock(t.mutex);
        t.returned = replies.bytes;
        t.replies_ok = replies.bytes >= t.sent_bytes && !replies.write_failed;
        char bound[48];
        std::snprintf(bound, sizeof bound, "within --timeout %g s", o.timeout_s);
        t.replies_cut = how ? "before " + how->message : bound;
        std::fflush(replies.file);
    } else if (mode_of(o) != send_mode::wait) {
        // Nothing tells when queued messages have left: wait until the
        // link has been quiet both ways for a moment.
        std::uint64_t last = ep.bytes_written() + ep.bytes_read();
        for (int quiet = 0; quiet < 10 && !ep.ended();) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::uint64_t now = ep.bytes_written() + ep.bytes_read();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }
}

// The summary line and its JSON, as far as the run got (under t.mutex).
std::pair<nlohmann::json, std::string> summary_of(const send_options& o, const endpoint& ep, bool collect,
                                                  const send_tally& t, double seconds)
{
    const double rate = seconds > 0 ? t.sent_bytes / 1e6 / seconds : 0.0;
    const std::size_t outstanding = t.in_flight ? 1 : 0;
    nlohmann::json summary = {{"bytes", t.sent_bytes}, {"messages", t.messages + outstanding},
                              {"delivered", t.confirmed}, {"outstanding", outstanding},
                              {"seconds", seconds}, {"mb_per_s", rate}, {"stray", g_stray_bytes.load()}};
    if (ep.reconnects())
        summary["resent"] = t.resent;
    char text[200];
    std::snprintf(text, sizeof text, "%llu bytes in %zu messages, %.3f s, %.3f MB/s; %zu of %zu %s",
                  static_cast<unsigned long long>(t.sent_bytes), t.messages + outstanding, seconds, rate, t.confirmed,
                  t.messages + outstanding, mode_of(o) == send_mode::wait ? "delivered" : "taken by the stack");
    std::string line = text;
    if (outstanding > 0)
        line += ", " + std::to_string(outstanding) + " outstanding";
    if (ep.reconnects())
        line += "; " + std::to_string(t.resent) + " sent again after the link was lost";
    if (g_stray_bytes > 0)
        line += "; " + std::to_string(g_stray_bytes.load()) + " stray bytes";
    if (collect) {
        summary["replied"] = t.returned;
        line += "; " + std::to_string(t.returned) + " bytes came back";
    }
    return {summary, line};
}

// `how`: how the link had ended before this side closed it, if it had.
int finish_send(const send_options& o, endpoint& ep, reporter& report, bool collect, const send_tally& t,
                const std::optional<link_end>& how)
{
    claim_ending();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto [summary, line] = summary_of(o, ep, collect, t, t.seconds);
    verb_end end;
    // A link that failed is the cause of a message it failed.
    if (how && (how->failed || t.cut_short))
        end = {how->code, how->message};
    else if (!t.failure.empty())
        end = {EXIT_UNAVAILABLE, t.failure};
    else if (!t.replies_ok)
        end = {EXIT_UNAVAILABLE, "only " + std::to_string(t.returned) + " of " + std::to_string(t.sent_bytes) +
                                     " bytes came back " + t.replies_cut};
    return report.finish(summary, line, end);
}

int run_send(send_options& o)
{
    resolve_addressing(o.addr);
    const bool stdout_is_link = parse_address(o.address).kind == address_kind::stdio;
    if (o.input == "-" && stdout_is_link)
        throw verb_error("FILE: standard input is the link (address stdio); name a file", EXIT_USAGE);
    reporter report(o.common, stdout_is_link || o.replies == "-");
    std::FILE* in = open_input("FILE", o.input);
    send_tally t;
    std::error_code size_error;
    if (o.input != "-")
        t.total = std::filesystem::file_size(file_path(o.input), size_error);
    auto replies = std::make_shared<reply_sink>();
    if (!o.replies.empty())
        replies->file = open_output("--replies", o.replies, stdout_is_link);

    endpoint& ep = start_link(o, report, replies, t);
    const bool collect = replies->file != nullptr;
    set_summary([&o, &ep, &report, &t, replies, collect](const verb_end& end) {
        report.end_progress();
        std::uint64_t back = 0;
        if (collect) {
            std::lock_guard<std::mutex> replies_lock(replies->mutex);
            back = replies->bytes;
            std::fflush(replies->file);
        }
        std::unique_lock<std::mutex> lock(t.mutex);
        t.returned = back;
        const auto [summary, line] = summary_of(o, ep, collect, t, seconds_since(t.start));
        lock.unlock();
        report.finish(summary, line, end);
    });
    send_messages(o, ep, report, in, t);
    if (in != stdin)
        std::fclose(in);
    report.end_progress();
    drain(o, ep, *replies, t);
    g_finished = true;
    const auto how = ep.ended();
    ep.stop(std::chrono::milliseconds(250));
    return finish_send(o, ep, report, replies->file != nullptr, t, how);
}

} // namespace

verb_entry add_send_verb(CLI::App& app)
{
    auto o = std::make_shared<send_options>();
    CLI::App* verb = app.add_subcommand("send", "send a file as messages to the device at ADDRESS");
    add_address_option(*verb, o->address);
    verb->add_option("FILE", o->input, "the bytes to send, - for standard input")->required();
    verb->add_option("--message-size", o->message_size, "bytes per message (default 65536)")
        ->check(CLI::Range(std::uint32_t{1}, kMaxMessageSize));
    verb->add_option("--id", o->first_id, "number of the first message, counting up (default 1)")
        ->check(CLI::Range(0u, ORVEX_MESSAGE_ID_MAX));
    add_addressing(*verb, o->addr, host_mac(), device_mac());
    verb->add_flag("--no-wait", o->no_wait, "hand each message to the stack without waiting for its delivery");
    verb->add_flag("--raw", o->raw, "no session framing: physical frames only, no acknowledgement");
    verb->add_flag("--bare", o->bare, "no framing at all: the bytes go to the wire as they are");
    verb->add_option("--replies", o->replies, "write what the peer sends back to this file (- stdout); wait for as many bytes as were sent");
    verb->add_option("--timeout", o->timeout_s, "longest wait for room in the stack or for the replies, seconds (default 60)")
        ->check(positive_seconds());
    add_reconnect_option(*verb, o->common, "every message the link took before it was delivered is sent again");
    add_common_options(*verb, o->common);
    return {verb, [o]() -> int { return run_send(*o); }};
}

} // namespace orvex::tool
