// orvex_soak: the seeded soak of the whole stack. This program plays the
// host and starts itself again as the simulated device (--device), joined
// by a stream. Each side's writes pass a link emulator of their own that
// loses, repeats and corrupts whole blocks, so each direction of the link
// is faulted once, block by block as the stack wrote them. Both sides send
// their seeded messages with waiting, at the same time; the receiver of each
// checks it by SHA-256 against the message its id names. The device writes
// its sends and arrivals to a report file that the host reads at the end.
//
// Verdict: no corrupted delivery, no multi-packet message delivered twice,
// and no message reported delivered by its send that did not arrive.
// One-packet messages that the link repeats may arrive twice (the stack
// keeps no record of them): they are counted, not failed.
//
// The seed comes from --seed, else ORVEX_SOAK_SEED, else 2; it fixes the
// messages and each direction's faults, block by block (which frame meets
// block n still depends on the threads' timing).
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "address.h"
#include "endpoint.h"
#include "inherited.h"
#include "os_process.h"
#include "pcapng.h"
#include "soak_check.h"

using namespace orvex::tool;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kDefaultSeed = 2;
// The mix names no seed: link_of adds one for each direction, so the same text can be printed,
// passed to the device and used on both sides.
constexpr const char* kFaultMix = "loss=0.05,dup=0.01,flip=1e-5,burst=16,burstp=0.01";
// Both sides' addresses (the demo's).
constexpr mac_address kHostMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr mac_address kDeviceMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
// Once the senders are done, how long a message the other side reports
// delivered may take to reach this side's inbox (the acknowledgement leaves
// before the delivery).
constexpr std::chrono::milliseconds kArrivalGrace{3000};

// Filled by main from the command line and read by both roles. run_host overwrites report with a
// path of its own before it starts the device. The gap between send_seconds and limit_seconds, 65
// s by default, is what remains for the last send, the end notice, the device's report and the
// late arrivals.
struct soak_options {
    std::uint64_t seed = kDefaultSeed;
    bool seed_given = false;
    std::uint64_t bytes = 3u << 20;  // per direction
    double send_seconds = 40;        // no new message after this
    double limit_seconds = 105;      // the whole run, whatever happens
    unsigned tx_timeout = 1;         // seconds between resends
    std::string faults = kFaultMix;
    bool trace = false;
    int trace_level = 0; // 0: the stack's own threshold
    bool verbose = false;
    std::string capture_dir;
    // The device side.
    bool device = false;
    std::string report;
    std::string stream;
};

// Measured on the steady clock, so a change of the system time can neither shorten nor stretch the
// send budget or the limit.
double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

// ---- the faulty link --------------------------------------------------------

// The stream's write side as a transport of its own, for the link emulator
// to own: its reads wait for close, since what arrives is read past the
// emulator.
class write_side final : public transport {
public:
    explicit write_side(transport& stream) : stream_(stream) {}
    // Returns 0 only after close. Reading stream_ here instead would take bytes away from
    // faulty_writes::read, which reads the same stream.
    std::size_t read(std::uint8_t*, std::size_t) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_changed_.wait(lock, [this] { return closed_; });
        return 0;
    }
    void write(const std::uint8_t* data, std::size_t len) override { stream_.write(data, len); }
    // Releases a reader blocked in read and leaves stream_ open, since this class only borrows it.
    // faulty_writes::close closes the stream itself.
    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        closed_changed_.notify_all();
    }
    std::string address() const override { return stream_.address(); }

private:
    transport& stream_;
    std::mutex mutex_;
    std::condition_variable closed_changed_;
    bool closed_ = false;
};

// This side's writes through the link emulator; reads straight from the
// stream (the other side's emulator faulted them already).
class faulty_writes final : public transport {
public:
    // The emulator's write_side keeps a reference to *stream_, so stream_ must be declared before
    // emulator_: it is then set before the reference is taken and destroyed after the emulator is
    // gone. The parameter has already been moved from at that point, which is why the initializer
    // uses the member.
    faulty_writes(transport_ptr stream, const link_params& params)
        : stream_(std::move(stream)), emulator_(make_link_emulator(std::make_unique<write_side>(*stream_), params))
    {
    }
    std::size_t read(std::uint8_t* buf, std::size_t cap) override { return stream_->read(buf, cap); }
    void write(const std::uint8_t* data, std::size_t len) override { emulator_->write(data, len); }
    void close() override
    {
        // The emulator goes first, while the stream it writes to is still open.
        emulator_->close();
        stream_->close();
    }
    std::string address() const override { return stream_->address(); }
    // Only the outbound counters mean anything here, because no read passes through this emulator.
    // The figures of the opposite direction come from the other process.
    link_direction_stats stats() const { return as_link_emulator(emulator_.get())->stats().outbound; }

private:
    transport_ptr stream_;
    transport_ptr emulator_;
};

link_params link_of(const soak_options& o, soak::direction d)
{
    link_params p = parse_link_spec(o.faults);
    // Replaces a seed the spec text may carry. Both directions thus share one fault mix but draw
    // their faults from the soak seed and their own direction.
    p.seed = soak::link_seed(o.seed, d);
    return p;
}

nlohmann::json stats_json(const link_direction_stats& s)
{
    // The keys must match those in stats_of, which reads this object back in the host process.
    return {{"blocks", s.blocks}, {"bytes", s.bytes}, {"lost", s.lost}, {"duplicated", s.duplicated},
            {"bits_flipped", s.bits_flipped}, {"bursts", s.bursts}};
}

// A missing key or a value of the wrong type throws. run_host catches that and reports the
// device's report as malformed.
link_direction_stats stats_of(const nlohmann::json& j)
{
    link_direction_stats s;
    s.blocks = j.at("blocks");
    s.bytes = j.at("bytes");
    s.lost = j.at("lost");
    s.duplicated = j.at("duplicated");
    s.bits_flipped = j.at("bits_flipped");
    s.bursts = j.at("bursts");
    return s;
}

// ---- one side ---------------------------------------------------------------

// A side of the soak: its stack over the faulty link, the inbox of the other
// direction, and the sender of its own direction.
class side {
public:
    // Both plans are computed here from the seed, direction and byte count, so each process knows
    // what to expect without exchanging a plan. The two sides must therefore run with the same
    // --seed and --bytes. The initializers follow the order of the members: sends_ takes its
    // length from out_sizes_, with one entry for each planned message.
    side(const soak_options& o, soak::direction out, transport_ptr stream, std::function<void()> on_end_notice)
        : seed_(o.seed), out_(out), out_sizes_(soak::plan_sizes(o.seed, out, o.bytes)),
          in_(o.seed, other(out), soak::plan_sizes(o.seed, other(out), o.bytes)),
          sends_(out_sizes_.size(), soak::not_sent), verbose_(o.verbose), on_end_notice_(std::move(on_end_notice))
    {
        auto link = std::make_unique<faulty_writes>(std::move(stream), link_of(o, out));
        // Taken before ownership moves on, so that link_stats can still reach the counters. The
        // pointer is good only as long as the transport handed to the stack exists.
        link_ = link.get();
        transport_ptr t = std::move(link);
        // The capture wraps the faulty link from outside. It therefore records written blocks
        // before this side's faults are applied, and received ones after the other side's faults.
        if (!o.capture_dir.empty())
            t = orvex::capture::make_capture(std::move(t), orvex::capture::capture_writer::open(
                                                        o.capture_dir + (o.device ? "/device.pcapng" : "/host.pcapng"),
                                                        "stack"));
        common_options common;
        common.settings.push_back(parse_setting("tx-timeout=" + std::to_string(o.tx_timeout)));
        common.trace = o.trace;
        common.trace_level = o.trace_level;
        // Deliveries can begin before start returns and ep_ is assigned. The callback must
        // therefore use only members that are already set up by now, and must not touch ep_.
        ep_ = &endpoint::start(std::move(t), common, [this](const delivery& d) {
            // The host passes an empty function as its end notice handler, and calling an empty
            // std::function throws, hence the test.
            if (d.kind != delivery_kind::stray && d.id == soak::kEndId && on_end_notice_)
                on_end_notice_();
            if (verbose_ && d.kind != delivery_kind::stray)
                std::fprintf(stderr, "soak: %s delivery: id %u, %s, %zu bytes of %u\n",
                             out_ == soak::direction::host_to_device ? "host" : "device", d.id, kind_name(d.kind),
                             d.size, d.total);
            in_.deliver(d);
        });
    }

    static soak::direction other(soak::direction d)
    {
        return d == soak::direction::host_to_device ? soak::direction::device_to_host
                                                    : soak::direction::host_to_device;
    }

    // Sends this side's messages in order, each with waiting, until the plan
    // ends, the time budget has passed or the link has ended.
    void send_all(clock_type::time_point start, double budget_s, const mac_address& local, const mac_address& dest)
    {
        for (std::size_t i = 0; i < out_sizes_.size(); ++i) {
            // The budget counts from the start of the run, so set-up time uses part of it. It is
            // checked only between messages: with a budget of 40 s, a message begun at 39.9 s is
            // still waited for, however long its send takes. Messages never reached keep the state
            // not_sent.
            if (seconds_since(start) >= budget_s || ep_->ended())
                break;
            const std::vector<std::uint8_t> bytes = soak::message_bytes(seed_, out_, i, out_sizes_[i]);
            const auto t0 = clock_type::now();
            // The lock is not held during this call, because a send may block for long while
            // another thread asks for sends or sender_done.
            const int result = ep_->send(soak::id_of(i), bytes.data(), bytes.size(), local, dest, send_mode::wait);
            const double took = seconds_since(t0);
            if (verbose_)
                std::fprintf(stderr, "soak: %s message %zu (id %u, %u bytes): %s after %.3f s\n",
                             out_ == soak::direction::host_to_device ? "host -> device" : "device -> host", i,
                             soak::id_of(i), out_sizes_[i], result == 1 ? "delivered" : "NOT delivered", took);
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded only once the send has returned, so a message still held by the stack
            // counts as not_sent in a snapshot taken meanwhile.
            sends_[i] = result == 1 ? soak::reported_delivered : soak::reported_failed;
            longest_send_s_ = std::max(longest_send_s_, took);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Set on an early break too. It means that no further send will be made, not that the
        // whole plan was sent.
        sender_done_ = true;
    }

    // Returns a copy made under the lock, so the device can write its report while its sender
    // thread is still stuck in a send.
    std::vector<int> sends() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }
    double longest_send_s() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return longest_send_s_;
    }
    bool sender_done() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sender_done_;
    }

    const std::vector<std::uint32_t>& out_sizes() const { return out_sizes_; }
    soak::inbox& in() { return in_; }
    endpoint& ep() { return *ep_; }
    link_direction_stats link_stats() const { return link_->stats(); }

private:
    const std::uint64_t seed_;
    const soak::direction out_;
    const std::vector<std::uint32_t> out_sizes_;
    soak::inbox in_;
    // Guards sends_, longest_send_s_ and sender_done_, which the sending thread writes and others
    // may read. The delivery callback fills in_ without taking it.
    mutable std::mutex mutex_;
    std::vector<int> sends_;
    double longest_send_s_ = 0;
    bool sender_done_ = false;
    const bool verbose_;
    std::function<void()> on_end_notice_;
    faulty_writes* link_ = nullptr;
    endpoint* ep_ = nullptr;
};

// Ends the process at `deadline` unless disarmed: a soak never hangs, even
// with a send held by the stack or a peer that does not answer.
class watchdog {
public:
    // The expiry function runs on the watchdog's own thread with mutex_ held, so the destructor
    // would block until it returned. The functions passed in this program do not return; they end
    // the process.
    watchdog(clock_type::time_point deadline, std::function<void()> on_expiry)
        : thread_([this, deadline, f = std::move(on_expiry)] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate is checked once more at the deadline, so a watchdog disarmed at the
              // last moment does not fire.
              if (!changed_.wait_until(lock, deadline, [this] { return disarmed_; }))
                  f();
          })
    {
    }
    ~watchdog()
    {
        {
            // The lock must be released before the join: the waiting thread needs mutex_ again to
            // wake up, and joining while holding it would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    // Declared last because the thread starts in the constructor and uses the mutex, the condition
    // variable and the flag at once. Placed earlier, it could touch them before they were
    // constructed.
    std::thread thread_;
};

// Runs no destructors and no static clean-up, so stack threads that are still running never meet a
// destroyed object. _Exit need not flush stdio either, hence the explicit flushes; other output
// must be closed before this call.
[[noreturn]] void end_now(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// ---- the device ---------------------------------------------------------------

int run_device(const soak_options& o)
{
    // Counted from the device's own launch, slightly after the host's start, so its send budget
    // and limit also run out slightly later than the host's.
    const auto start = clock_type::now();
    // Static: the stack's receive thread may deliver until the process ends.
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool end_notice = false;
    // The stack's threads use the side until the process ends.
    side& me = *new side(o, soak::direction::device_to_host, open_transport(o.stream), [] {
        std::lock_guard<std::mutex> lock(mutex);
        end_notice = true;
        changed.notify_all();
    });
    // A host that has gone cannot read a report: end without one.
    watchdog guard(start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.limit_seconds)),
                   [] { end_now(3); });

    // Sending needs a thread of its own here, since the main thread has to watch for the end
    // notice and the end of the link while a send may block.
    std::thread sender([&] {
        me.send_all(start, o.send_seconds, kDeviceMac, kHostMac);
        // Taking the mutex before notifying keeps the wake-up from falling between the main
        // thread's check of sender_done and its wait. send_all has released the side's own lock by
        // now, so the main thread can ask sender_done while holding this mutex without a deadlock.
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    });
    // The host's end notice comes after its last send returned, so every
    // message of its direction has been handed over by then.
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Both conditions are needed: the host has no more to send, and this side's sender has
        // finished. A link that has ended leaves the loop as well. Nothing in this function is
        // notified of that, so the wait wakes every 200 ms to look.
        while (!(end_notice && me.sender_done()) && !me.ep().ended())
            changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    const bool complete = end_notice && me.sender_done();

    // Written even when the run is incomplete, so the host can still judge what did get through.
    // The complete flag and the exit code tell it that the figures are partial.
    nlohmann::json report = {{"sends", me.sends()},
                             {"stray_bytes", me.in().stray_bytes()},
                             {"unexpected", me.in().unexpected()},
                             {"first_corruption", me.in().first_corruption()},
                             {"link", stats_json(me.link_stats())},
                             {"longest_send_s", me.longest_send_s()},
                             {"complete", complete}};
    nlohmann::json arrivals = nlohmann::json::array();
    // The position in the array is the message index, and each entry is a pair read back by
    // position in run_host: a message with 2 deliveries and an intact value of 2 becomes [2,2].
    for (const soak::arrival& a : me.in().arrivals())
        arrivals.push_back({a.deliveries, a.intact});
    report["arrivals"] = arrivals;
    {
        const std::string temporary = o.report + ".part";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << report.dump() << "\n";
        out.close();
        std::error_code ec;
        // Renaming after the close means that the report's final name never shows a half-written
        // file. A failed open, write or close leaves the stream in a failed state, so the one test
        // below covers them all together with the rename.
        std::filesystem::rename(temporary, o.report, ec);
        if (!out || ec)
            end_now(4);
    }
    if (!complete) // a send may still be held by the stack
        end_now(2);
    // Cannot block for long: complete implies that send_all has set sender_done_, so only the
    // final notification can remain.
    sender.join();
    me.ep().stop(std::chrono::seconds(2));
    end_now(0); // the stack stays open until the process ends
}

// ---- the host -----------------------------------------------------------------

std::string format_seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// The device program beside this one.
os_process_t* start_device(const soak_options& o, os_stream_t** stream)
{
    char seconds[3][32];
    // Times are passed with three decimals, so the device's values match the host's to the
    // millisecond.
    std::snprintf(seconds[0], sizeof seconds[0], "%.3f", o.send_seconds);
    std::snprintf(seconds[1], sizeof seconds[1], "%.3f", o.limit_seconds);
    std::snprintf(seconds[2], sizeof seconds[2], "%u", o.tx_timeout);
    // The seed is always passed explicitly, so the device never falls back to ORVEX_SOAK_SEED and
    // both sides plan the same messages. o.report must already be set.
    std::vector<std::string> args = {"--device",      "--seed",   std::to_string(o.seed),
                                     "--bytes",       std::to_string(o.bytes),
                                     "--send-seconds", seconds[0], "--limit", seconds[1],
                                     "--tx-timeout",  seconds[2], "--faults", o.faults,
                                     "--report",      o.report};
    if (o.trace)
        args.push_back("--trace=" + std::to_string(o.trace_level));
    if (o.verbose)
        args.push_back("--verbose");
    if (!o.capture_dir.empty())
        args.insert(args.end(), {"--capture-dir", o.capture_dir});
    args.push_back("--"); // the stream argument follows
    // The pointers refer to the strings in args, so args must not change from here until the
    // process has been started.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return os_process_start_connected(ORVEX_SOAK_FILE, static_cast<int>(argv.size()), argv.data(), stream);
}

std::string counts_text(const char* name, const soak::verdict& v)
{
    // Longer text is cut at 319 characters rather than written past the buffer.
    char text[320];
    std::snprintf(text, sizeof text,
                  "%s: planned %zu, sent %zu (%" PRIu64 " bytes), delivered %zu, reported delivered %zu, "
                  "reported failed %zu, corrupted %zu, duplicates one-packet %zu / multi-packet %zu, "
                  "lost though reported delivered %zu, arrived unsent %zu",
                  name, v.planned, v.sent, v.bytes_sent, v.delivered, v.reported_delivered, v.reported_failed,
                  v.corrupted, v.one_packet_duplicates, v.multi_packet_duplicates, v.lost_reported_delivered,
                  v.arrived_unsent);
    return text;
}

int run_host(soak_options& o)
{
    const auto start = clock_type::now();
    std::printf("soak: seed %" PRIu64 " (replay: --seed %" PRIu64 " or ORVEX_SOAK_SEED=%" PRIu64 ")\n", o.seed, o.seed,
                o.seed);
    std::printf("soak: host -> device link %s\n",
                format_link_spec(link_of(o, soak::direction::host_to_device)).c_str());
    std::printf("soak: device -> host link %s\n",
                format_link_spec(link_of(o, soak::direction::device_to_host)).c_str());
    std::printf("soak: up to %" PRIu64 " bytes each way, new messages for %s, transmit time-out %u s, limit %s\n",
                o.bytes, format_seconds(o.send_seconds).c_str(), o.tx_timeout, format_seconds(o.limit_seconds).c_str());
    std::fflush(stdout);

    const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    // The seed and a nanosecond time stamp keep runs at the same time from sharing a report. The
    // name must be settled before start_device, which passes it on.
    o.report = (std::filesystem::temp_directory_path() /
                ("orvex-soak-" + std::to_string(o.seed) + "-" + std::to_string(stamp) + ".json")).string();
    os_stream_t* stream = nullptr;
    os_process_t* device = start_device(o, &stream);
    if (device == nullptr) {
        std::fprintf(stderr, "soak: cannot start %s beside this program\n", ORVEX_SOAK_FILE);
        return EXIT_UNAVAILABLE;
    }
    // Written by this thread and read by the watchdog's, hence atomic. It points only at string
    // literals, so whatever value the watchdog loads stays valid.
    std::atomic<const char*> stage{"sending"};
    watchdog guard(start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.limit_seconds)),
                   [&] {
                       std::printf("soak: FAILED: not finished within %s (while %s), seed %" PRIu64 "\n",
                                   format_seconds(o.limit_seconds).c_str(), stage.load(), o.seed);
                       os_process_kill(device);
                       end_now(EXIT_FAILED);
                   });

    side& me = *new side(o, soak::direction::host_to_device, adopt_stream(stream, "the device program's stream"), {});
    // Runs on the main thread and returns only when the host's sends are over. The end notice must
    // not go out earlier, because the device takes it as proof that no planned message is still to
    // come.
    me.send_all(start, o.send_seconds, kHostMac, kDeviceMac);
    const double send_time = seconds_since(start);

    // The end notice is resent by the stack until the device takes it; the
    // device ends once its own sender is done too.
    stage = "waiting for the device";
    // The device recognises the notice by its id alone and does not look at these bytes. Static
    // storage keeps them valid after the call, which does not wait.
    static const std::uint8_t kEndNotice[] = {'e', 'n', 'd'};
    me.ep().send(soak::kEndId, kEndNotice, sizeof kEndNotice, kHostMac, kDeviceMac, send_mode::no_wait);
    int device_exit = -1;
    // The wait gets only what is left of the limit: with 105 s allowed and 62.5 s gone, 42500 ms.
    // Clamping at zero matters because a negative value must not be converted to an unsigned one.
    const double left_s = std::max(0.0, o.limit_seconds - seconds_since(start));
    // A device that was not seen to end gets -1, which the check for a non-zero exit below turns
    // into a failure.
    if (os_process_wait(device, static_cast<std::uint32_t>(left_s * 1000), &device_exit) != OS_WAIT_SIGNALED)
        device_exit = -1;
    os_process_release(device);

    stage = "reading the device's report";
    nlohmann::json report;
    std::string report_problem;
    // A missing or unreadable report is kept as a problem instead of ending the run, so the host's
    // own figures are still printed.
    try {
        std::ifstream in(o.report, std::ios::binary);
        if (!in)
            throw std::runtime_error("no report at " + o.report);
        report = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        report_problem = e.what();
    }
    std::error_code ec;
    // Done whether or not the parse succeeded. The error code form does not throw, so a file that
    // cannot be removed does not change the verdict.
    std::filesystem::remove(o.report, ec);

    std::vector<int> device_sends;
    std::vector<soak::arrival> device_arrivals;
    link_direction_stats device_link;
    bool device_complete = false;
    double device_longest = 0;
    std::uint64_t device_stray = 0;
    std::uint64_t device_unexpected = 0;
    std::string device_corruption;
    if (report_problem.empty()) {
        // Fields read before a failure keep their values and the later ones keep their defaults.
        // The problem recorded in the handler fails the run either way.
        try {
            device_sends = report.at("sends").get<std::vector<int>>();
            for (const auto& a : report.at("arrivals"))
                device_arrivals.push_back(soak::arrival{a.at(0).get<unsigned>(), a.at(1).get<unsigned>()});
            device_link = stats_of(report.at("link"));
            device_complete = report.at("complete");
            device_longest = report.at("longest_send_s");
            device_stray = report.at("stray_bytes");
            device_unexpected = report.at("unexpected");
            device_corruption = report.at("first_corruption");
        } catch (const std::exception& e) {
            report_problem = std::string("the device's report is malformed: ") + e.what();
        }
    }

    // What the device was told was delivered is in this side's inbox, or
    // arrives within moments.
    stage = "collecting the last arrivals";
    // One deadline shared by all messages, not a grace period for each. If waiting for one message
    // uses 2.9 s, the rest have 100 ms together, and after that each is asked with a time-out of
    // zero. Many lost messages therefore cannot add up to a long wait.
    const auto grace_end = clock_type::now() + kArrivalGrace;
    for (std::size_t i = 0; i < device_sends.size(); ++i) {
        if (device_sends[i] != soak::reported_delivered)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - clock_type::now());
        me.in().wait_intact(i, std::max(left, std::chrono::milliseconds(0)));
    }
    // Read before stop, as the device does for its report, so blocks written while a stack shuts
    // down are in neither count.
    const link_stats links{me.link_stats(), device_link};
    me.ep().stop(std::chrono::seconds(2));

    const soak::verdict to_device = soak::judge(me.out_sizes(), me.sends(), device_arrivals);
    // The device reports no sizes, so its plan is computed again from the seed. Entry i of the
    // plan, the sends and the arrivals must all mean the same message.
    const soak::verdict to_host =
        soak::judge(soak::plan_sizes(o.seed, soak::direction::device_to_host, o.bytes), device_sends,
                    me.in().arrivals());
    const double wall = seconds_since(start);

    std::printf("soak: %s\n", counts_text("host -> device", to_device).c_str());
    std::printf("soak: %s\n", counts_text("device -> host", to_host).c_str());
    std::printf("soak: stray bytes delivered: host %" PRIu64 ", device %" PRIu64 "; unexpected ids: host %" PRIu64
                ", device %" PRIu64 "\n",
                me.in().stray_bytes(), device_stray, me.in().unexpected(), device_unexpected);
    std::printf("soak: link (out: host -> device, in: device -> host) %s\n", format_link_stats(links).c_str());
    std::printf("soak: longest send: host %.1f s, device %.1f s; senders done after %.1f s\n", me.longest_send_s(),
                device_longest, send_time);
    // The indices and sizes must belong to the same direction, since each index is looked up in
    // sizes without a range check.
    const auto list = [](const char* what, const char* name, const std::vector<std::size_t>& indices,
                         const std::vector<std::uint32_t>& sizes) {
        for (std::size_t i : indices)
            std::printf("soak: %s: %s message %zu (id %u, %u bytes)\n", what, name, i, soak::id_of(i), sizes[i]);
    };
    const std::vector<std::uint32_t> device_sizes = soak::plan_sizes(o.seed, soak::direction::device_to_host, o.bytes);
    list("lost though reported delivered", "host -> device", to_device.lost_indices, me.out_sizes());
    list("lost though reported delivered", "device -> host", to_host.lost_indices, device_sizes);
    list("delivered more than once", "host -> device", to_device.multi_packet_duplicate_indices, me.out_sizes());
    list("delivered more than once", "device -> host", to_host.multi_packet_duplicate_indices, device_sizes);
    for (const std::string& corruption : {me.in().first_corruption(), device_corruption})
        if (!corruption.empty())
            std::printf("soak: first corrupted delivery: %s\n", corruption.c_str());

    // Gathered rather than returned at the first one, so a failing run prints every reason it
    // found.
    std::vector<std::string> problems;
    if (!report_problem.empty())
        problems.push_back(report_problem);
    if (device_exit != 0)
        problems.push_back("the device program ended with " + std::to_string(device_exit));
    else if (!device_complete)
        problems.push_back("the device did not finish");
    if (!to_device.ok() || !to_host.ok())
        problems.push_back("a message was corrupted, duplicated or lost though reported delivered");
    if (me.in().unexpected() + device_unexpected > 0)
        problems.push_back("deliveries of ids that were never planned");
    // Without this check a link that lets nothing through could pass: if every send is reported
    // failed, nothing is corrupted, repeated or falsely reported delivered.
    if (to_device.delivered == 0 || to_host.delivered == 0)
        problems.push_back("no message got through in one direction");

    std::printf("soak: %s: sent %zu, delivered %zu, reported failed %zu, corrupted %zu, duplicates one-packet %zu / "
                "multi-packet %zu, lost though reported delivered %zu; seed %" PRIu64 ", wall time %.1f s\n",
                problems.empty() ? "PASSED" : "FAILED", to_device.sent + to_host.sent,
                to_device.delivered + to_host.delivered, to_device.reported_failed + to_host.reported_failed,
                to_device.corrupted + to_host.corrupted,
                to_device.one_packet_duplicates + to_host.one_packet_duplicates,
                to_device.multi_packet_duplicates + to_host.multi_packet_duplicates,
                to_device.lost_reported_delivered + to_host.lost_reported_delivered, o.seed, wall);
    for (const std::string& p : problems)
        std::printf("soak: FAILED: %s\n", p.c_str());
    // Leaves without unwinding, so the side that was created with new and is never deleted stays
    // valid for the stack's threads to the last moment.
    end_now(problems.empty() ? EXIT_OK : EXIT_FAILED);
}

} // namespace

int main(int argc, char** argv)
{
    soak_options o;
    CLI::App app("orvex_soak: the seeded soak, host and simulated device through a faulty link", "orvex_soak");
    // The flag is needed because the value alone cannot show whether the option was used: --seed 2
    // equals the default but must still win over the environment.
    app.add_option("--seed", o.seed, "the seed (default: ORVEX_SOAK_SEED, else 2)")->each([&](const std::string&) {
        o.seed_given = true;
    });
    app.add_option("--bytes", o.bytes, "message bytes planned each way (default 3 MiB)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32));
    app.add_option("--send-seconds", o.send_seconds, "no new message after this many seconds (default 40)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--limit", o.limit_seconds, "the whole run ends after this many seconds (default 105)")
        ->check(CLI::Range(1.0, 7200.0));
    app.add_option("--tx-timeout", o.tx_timeout, "the stack's transmit time-out on both sides, seconds (default 1)")
        ->check(CLI::Range(1u, 65535u));
    // The spec is parsed once here just to test it, so a bad one is a usage error before any
    // process is started. In a CLI11 validator an empty string means accepted and any other text
    // is the error message.
    app.add_option("--faults", o.faults, std::string("the link emulator's faults on each side (default ") + kFaultMix +
                                             "; the seed is the soak's)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                try {
                    parse_link_spec(text);
                } catch (const std::invalid_argument& e) {
                    return e.what();
                }
                return std::string();
            },
            "SPEC"));
    // The callback turns tracing on for level 0 too, so the level cannot serve as the on switch.
    // start_device joins the level with an equals sign, which keeps it attached to this option.
    app.add_option("--trace", o.trace_level, "the stack's trace lines on stderr, from LEVEL (1 verbose ... 7 silent)")
        ->expected(0, 1)
        ->default_str("0")
        ->each([&](const std::string&) { o.trace = true; })
        ->check(CLI::Range(0, 7));
    app.add_flag("-v,--verbose", o.verbose, "a line on stderr for every message sent, on both sides");
    app.add_option("--capture-dir", o.capture_dir,
                   "record what each side's stack wrote and received in DIR/host.pcapng and DIR/device.pcapng");
    // An empty group name hides an option from the help text. This one and the next two are for
    // the host's use when it starts the device.
    app.add_flag("--device", o.device)->group("");
    app.add_option("--report", o.report)->group("");
    app.add_option("STREAM", o.stream)->group("");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help, with an exit value of 0, so that case must not be reported
        // as a usage error.
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }
    if (!o.seed_given) {
        // An empty variable counts as not set, which leaves the default seed in place.
        if (const char* text = std::getenv("ORVEX_SOAK_SEED"); text != nullptr && *text != '\0') {
            char* end = nullptr;
            // Base 0 takes the notation from the prefix: 16 and 0x10 both give sixteen, while 010
            // is octal and gives eight. Text left over after the number, as in 12x, is refused
            // below.
            o.seed = std::strtoull(text, &end, 0);
            if (*end != '\0') {
                std::fprintf(stderr, "orvex_soak: ORVEX_SOAK_SEED: '%s' is not a number\n", text);
                return EXIT_USAGE;
            }
        }
    }
    if (o.device && (o.report.empty() || o.stream.empty())) {
        std::fprintf(stderr, "orvex_soak: --device needs --report and the stream\n");
        return EXIT_USAGE;
    }
    try {
        // Both roles normally end the process themselves. A value comes back only when the host
        // could not start the device.
        return o.device ? run_device(o) : run_host(o);
    } catch (const transport_error& e) {
        std::fprintf(stderr, "orvex_soak: %s\n", e.what());
        return e.code();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex_soak: %s\n", e.what());
        return EXIT_FAILED;
    }
}
