// orvex_soak: the seeded soak of the whole stack. This program plays the
// host and starts itself again as the simulated device (--device), joined
// by TCP on 127.0.0.1: the host listens with the tool's reconnecting link,
// so that the device can restart. Message ids come from a few (--ids), so
// each id returns while late copies of its last message may still be on
// the link. Once, at --restart-at, the device restarts: it closes the link,
// records what it had, and ends; a fresh device process (fresh stack
// state) connects again and goes on with the plan. The host's transport sees
// the link drop and tells its stack (CMD_SESSION_RESET_LINK); what that
// fails is counted apart, not as a fault. Each side's writes pass a link emulator of their own that
// loses, repeats and corrupts whole blocks, so each direction of the link
// is faulted once, block by block as the stack wrote them. Both sides send
// their seeded messages with waiting, at the same time; the receiver of each
// checks it by SHA-256 against the message its id names. The device writes
// its sends and arrivals to a report file that the host reads at the end.
//
// Verdict: no corrupted delivery (one that matches no planned message of
// its id), no multi-packet message delivered twice, and no message reported
// delivered by its send that did not arrive.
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

#include "transport/address.h"
#include "endpoint/endpoint.h"
#include "transport/inherited.h"
#include "os_process.h"
#include "capture/pcapng.h"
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

struct soak_options {
    std::uint64_t seed = kDefaultSeed;
    bool seed_given = false;
    std::uint64_t bytes = 3u << 20;  // per direction
    double send_seconds = 40;        // no new message after this
    double limit_seconds = 105;      // the whole run, whatever happens
    unsigned tx_timeout = 1;         // seconds between resends
    std::string faults = kFaultMix;
    unsigned ids = soak::kDefaultIds;
    double restart_at = 15; // seconds into the run; 0: the device never restarts
    bool trace = false;
    int trace_level = 0; // 0: the stack's own threshold
    bool verbose = false;
    std::string capture_dir;
    // The device side.
    bool device = false;
    unsigned life = 1;            // 2 after the restart
    std::size_t start_index = 0;  // the first message of this life's plan
    std::uint16_t port = 0;       // the host's
    std::string report;
    std::string stream;
};

// How long the host waits for a device that has gone to come back.
constexpr double kReconnectSeconds = 20;
// After closing the link, how long a restarting device lets its stack hand
// up what it had stored and acknowledged.
constexpr std::chrono::milliseconds kRestartDrain{1000};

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

// Each device life meets faults of its own.
link_params link_of(const soak_options& o, soak::direction d)
{
    link_params p = parse_link_settings(o.faults);
    p.seed = soak::link_seed(o.seed, d) + (d == soak::direction::device_to_host ? o.life - 1 : 0);
    return p;
}

nlohmann::json stats_json(const link_direction_stats& s)
{
    // The keys must match those in stats_of, which reads this object back in the host process.
    return {{"blocks", s.blocks}, {"bytes", s.bytes}, {"lost", s.lost}, {"duplicated", s.duplicated},
            {"bits_flipped", s.bits_flipped}, {"bursts", s.bursts}};
}

void add_stats(link_direction_stats& sum, const link_direction_stats& s)
{
    sum.blocks += s.blocks;
    sum.bytes += s.bytes;
    sum.lost += s.lost;
    sum.duplicated += s.duplicated;
    sum.bits_flipped += s.bits_flipped;
    sum.bursts += s.bursts;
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
    // `common` carries --reconnect for a link opened by endpoint::open.
    side(const soak_options& o, soak::direction out, transport_ptr stream, common_options common,
         std::function<void()> on_end_notice)
        : seed_(o.seed), ids_(o.ids), out_(out), out_sizes_(soak::plan_sizes(o.seed, out, o.bytes)),
          in_(o.seed, other(out), soak::plan_sizes(o.seed, other(out), o.bytes), o.ids),
          sends_(out_sizes_.size(), soak::not_sent), verbose_(o.verbose), on_end_notice_(std::move(on_end_notice))
    {
        auto link = std::make_unique<faulty_writes>(std::move(stream), link_of(o, out));
        link_ = link.get();
        transport_ptr t = std::move(link);
        if (!o.capture_dir.empty())
            t = orvex::capture::make_capture(std::move(t), orvex::capture::capture_writer::open(
                                                        o.capture_dir + (o.device ? "/device.pcapng" : "/host.pcapng"),
                                                        "stack"));
        common.settings.push_back(parse_setting("tx-timeout=" + std::to_string(o.tx_timeout)));
        common.trace = o.trace;
        common.trace_level = o.trace_level;
        ep_ = &endpoint::start(std::move(t), common, [this](const delivery& d) {
            if (d.kind != delivery_kind::stray && d.id == soak::kEndId && on_end_notice_)
                on_end_notice_();
            if (verbose_ && d.kind != delivery_kind::stray)
                std::fprintf(stderr, "soak: %s delivery: id %u, %s, %zu bytes of %u\n",
                             out_ == soak::direction::host_to_device ? "host" : "device", d.id, kind_name(d.kind),
                             d.size, d.total);
            in_.deliver(d);
        }, {}, [this](const link_change& c) {
            std::fprintf(stderr, "soak: link %s%s\n", c.up ? "back" : "lost: ", c.message.c_str());
            if (!c.up)
                in_.drop_partial();
        });
    }

    static soak::direction other(soak::direction d)
    {
        return d == soak::direction::host_to_device ? soak::direction::device_to_host
                                                    : soak::direction::host_to_device;
    }

    // Sends this side's messages in order, each with waiting, until the plan
    // ends, the time budget has passed or the link has ended.
    // A message the reset of the link failed is recorded so, and the next
    // waits for the link to be back.
    void send_all(clock_type::time_point start, double budget_s, const mac_address& local, const mac_address& dest,
                  std::size_t first)
    {
        for (std::size_t i = first; i < out_sizes_.size(); ++i) {
            if (seconds_since(start) >= budget_s || ep_->ended())
                break;
            if (ep_->reconnects() && !ep_->wait_link_up(std::chrono::hours(1)))
                break;
            const std::vector<std::uint8_t> bytes = soak::message_bytes(seed_, out_, i, out_sizes_[i]);
            const unsigned id = soak::id_of(i, ids_);
            const auto t0 = clock_type::now();
            const std::uint64_t generation = ep_->link_generation();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                in_progress_ = i;
            }
            const int result = ep_->send(id, bytes.data(), bytes.size(), local, dest, send_mode::wait);
            const double took = seconds_since(t0);
            const bool reset = result != 1 && ep_->link_generation() != generation;
            if (verbose_)
                std::fprintf(stderr, "soak: %s message %zu (id %u, %u bytes): %s after %.3f s\n",
                             out_ == soak::direction::host_to_device ? "host -> device" : "device -> host", i, id,
                             out_sizes_[i], result == 1 ? "delivered" : reset ? "failed with the restart" : "NOT delivered",
                             took);
            std::lock_guard<std::mutex> lock(mutex_);
            sends_[i] = result == 1 ? soak::reported_delivered : reset ? soak::failed_with_restart : soak::reported_failed;
            longest_send_s_ = std::max(longest_send_s_, took);
            in_progress_ = kNone;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        sender_done_ = true;
    }

    std::vector<int> sends() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }
    // The results as a device that restarts leaves them: the send it was
    // held in failed with the restart. Also the first message not begun.
    std::vector<int> sends_at_restart(std::size_t& next) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> sends = sends_;
        if (in_progress_ != kNone)
            sends[in_progress_] = soak::failed_with_restart;
        next = 0;
        for (std::size_t i = 0; i < sends.size(); ++i)
            if (sends[i] != soak::not_sent)
                next = i + 1;
        return sends;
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
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::uint64_t seed_;
    const unsigned ids_;
    const soak::direction out_;
    const std::vector<std::uint32_t> out_sizes_;
    soak::inbox in_;
    mutable std::mutex mutex_;
    std::vector<int> sends_;
    double longest_send_s_ = 0;
    std::size_t in_progress_ = kNone;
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
    const auto start = clock_type::now();
    // Static: the stack's receive thread may deliver until the process ends.
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool end_notice = false;
    // The stack's threads use the side until the process ends.
    side& me = *new side(o, soak::direction::device_to_host,
                         open_transport("tcp:127.0.0.1:" + std::to_string(o.port)), common_options{}, [] {
                             std::lock_guard<std::mutex> lock(mutex);
                             end_notice = true;
                             changed.notify_all();
                         });
    // A host that has gone cannot read a report: end without one.
    watchdog guard(start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.limit_seconds)),
                   [] { end_now(3); });

    std::thread sender([&] {
        me.send_all(start, o.send_seconds, kDeviceMac, kHostMac, o.start_index);
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    });
    // The host's end notice comes after its last send returned, so every
    // message of its direction has been handed over by then.
    const auto restart_at = o.restart_at > 0
                                ? start + std::chrono::duration_cast<clock_type::duration>(
                                              std::chrono::duration<double>(o.restart_at))
                                : clock_type::time_point::max();
    bool restart = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!(end_notice && me.sender_done()) && !me.ep().ended() && !restart) {
            changed.wait_for(lock, std::chrono::milliseconds(200));
            restart = clock_type::now() >= restart_at && !(end_notice && me.sender_done());
        }
    }
    std::size_t next_index = 0;
    if (restart) {
        // The restart as the host sees it: the link drops with messages
        // under way. What the stack stored and acknowledged is still handed
        // up, as it would be before a device's process ends.
        me.ep().stop(std::chrono::seconds(2));
        std::this_thread::sleep_for(kRestartDrain);
    }
    const std::vector<int> sends = restart ? me.sends_at_restart(next_index) : me.sends();
    const bool complete = !restart && end_notice && me.sender_done();

    nlohmann::json report = {{"sends", sends},
                             {"next_index", next_index},
                             {"restarted", restart},
                             {"stray_bytes", me.in().stray_bytes()},
                             {"unexpected", me.in().unexpected()},
                             {"corrupted", me.in().corrupted()},
                             {"first_corruption", me.in().first_corruption()},
                             {"link", stats_json(me.link_stats())},
                             {"longest_send_s", me.longest_send_s()},
                             {"complete", complete}};
    nlohmann::json arrivals = nlohmann::json::array();
    for (const soak::arrival& a : me.in().arrivals())
        arrivals.push_back(a.intact);
    report["arrivals"] = arrivals;
    {
        const std::string temporary = o.report + ".part";
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << report.dump() << "\n";
        out.close();
        std::error_code ec;
        std::filesystem::rename(temporary, o.report, ec);
        if (!out || ec)
            end_now(4);
    }
    if (restart)
        end_now(0); // the send it was held in goes with the process
    if (!complete) // a send may still be held by the stack
        end_now(2);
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

// The device program beside this one, life `life`, connecting to `port`.
os_process_t* start_device(const soak_options& o, unsigned life, std::size_t start_index, std::uint16_t port,
                           const std::string& report)
{
    char seconds[4][32];
    std::snprintf(seconds[0], sizeof seconds[0], "%.3f", o.send_seconds);
    std::snprintf(seconds[1], sizeof seconds[1], "%.3f", o.limit_seconds);
    std::snprintf(seconds[2], sizeof seconds[2], "%u", o.tx_timeout);
    // Only the first life restarts, at its time into the run.
    std::snprintf(seconds[3], sizeof seconds[3], "%.3f", life == 1 ? o.restart_at : 0.0);
    std::vector<std::string> args = {"--device",      "--seed",   std::to_string(o.seed),
                                     "--bytes",       std::to_string(o.bytes),
                                     "--send-seconds", seconds[0], "--limit", seconds[1],
                                     "--tx-timeout",  seconds[2], "--faults", o.faults,
                                     "--ids",         std::to_string(o.ids), "--restart-at", seconds[3],
                                     "--life",        std::to_string(life), "--start-index", std::to_string(start_index),
                                     "--port",        std::to_string(port), "--report", report};
    if (o.trace)
        args.push_back("--trace=" + std::to_string(o.trace_level));
    if (o.verbose)
        args.push_back("--verbose");
    if (!o.capture_dir.empty())
        args.insert(args.end(), {"--capture-dir", o.capture_dir});
    args.push_back("--"); // the stream argument follows (unused: the link is TCP)
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    os_stream_t* stream = nullptr;
    os_process_t* p = os_process_start_connected(ORVEX_SOAK_FILE, static_cast<int>(argv.size()), argv.data(), &stream);
    if (stream != nullptr)
        os_stream_close(stream);
    return p;
}

std::string counts_text(const char* name, const soak::verdict& v)
{
    char text[420];
    std::snprintf(text, sizeof text,
                  "%s: planned %zu, sent %zu (%" PRIu64 " bytes, %zu repeating an earlier id), delivered %zu, "
                  "reported delivered %zu, reported failed %zu, failed with the restart %zu, corrupted %zu, "
                  "duplicates one-packet %zu / multi-packet %zu, lost though reported delivered %zu, arrived unsent %zu",
                  name, v.planned, v.sent, v.bytes_sent, v.id_repeats, v.delivered, v.reported_delivered,
                  v.reported_failed, v.failed_with_restart, v.corrupted, v.one_packet_duplicates,
                  v.multi_packet_duplicates, v.lost_reported_delivered, v.arrived_unsent);
    return text;
}

// What one life of the device left, as read back from its report.
struct device_life {
    int exit = -1;
    std::string problem;
    std::vector<int> sends;
    std::vector<unsigned> arrivals;
    link_direction_stats link;
    bool complete = false;
    bool restarted = false;
    std::size_t next_index = 0;
    double longest = 0;
    std::uint64_t stray = 0;
    std::uint64_t unexpected = 0;
    std::uint64_t corrupted = 0;
    std::string corruption;
};

device_life read_life(const std::string& path, int exit)
{
    device_life life;
    life.exit = exit;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("no report at " + path);
        const nlohmann::json report = nlohmann::json::parse(in);
        life.sends = report.at("sends").get<std::vector<int>>();
        life.arrivals = report.at("arrivals").get<std::vector<unsigned>>();
        life.link = stats_of(report.at("link"));
        life.complete = report.at("complete");
        life.restarted = report.at("restarted");
        life.next_index = report.at("next_index");
        life.longest = report.at("longest_send_s");
        life.stray = report.at("stray_bytes");
        life.unexpected = report.at("unexpected");
        life.corrupted = report.at("corrupted");
        life.corruption = report.at("first_corruption");
    } catch (const std::exception& e) {
        life.problem = std::string("the device's report ") + path + ": " + e.what();
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return life;
}

int run_host(soak_options& o)
{
    const auto start = clock_type::now();
    std::printf("soak: seed %" PRIu64 " (replay: --seed %" PRIu64 " or ORVEX_SOAK_SEED=%" PRIu64 ")\n", o.seed, o.seed,
                o.seed);
    std::printf("soak: host -> device link %s\n",
                format_link_settings(link_of(o, soak::direction::host_to_device)).c_str());
    std::printf("soak: device -> host link %s\n",
                format_link_settings(link_of(o, soak::direction::device_to_host)).c_str());
    std::printf("soak: up to %" PRIu64 " bytes each way, new messages for %s, transmit time-out %u s, limit %s\n",
                o.bytes, format_seconds(o.send_seconds).c_str(), o.tx_timeout, format_seconds(o.limit_seconds).c_str());
    std::printf("soak: ids 1 to %u in turn; %s\n", o.ids,
                o.restart_at > 0 ? ("the device restarts at " + format_seconds(o.restart_at)).c_str()
                                 : "the device does not restart");
    std::fflush(stdout);

    const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string report_base = (std::filesystem::temp_directory_path() /
                                     ("orvex-soak-" + std::to_string(o.seed) + "-" + std::to_string(stamp))).string();
    const auto report_of = [&](unsigned life) { return report_base + "-" + std::to_string(life) + ".json"; };

    // The device in its current life, for the watchdog and the keeper.
    std::mutex device_mutex;
    os_process_t* device = nullptr;
    std::uint16_t port = 0;
    std::atomic<const char*> stage{"waiting for the device"};
    watchdog guard(start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.limit_seconds)),
                   [&] {
                       std::printf("soak: FAILED: not finished within %s (while %s), seed %" PRIu64 "\n",
                                   format_seconds(o.limit_seconds).c_str(), stage.load(), o.seed);
                       std::lock_guard<std::mutex> lock(device_mutex);
                       if (device != nullptr)
                           os_process_kill(device);
                       end_now(EXIT_FAILED);
                   });

    // The host listens with the tool's reconnecting link: the first device
    // is started once the port is known, the second connects to the same.
    common_options common;
    common.reconnect_s = kReconnectSeconds;
    transport_ptr link = endpoint::open("tcp-listen:127.0.0.1:0", common, [&](const std::string& bound) {
        port = static_cast<std::uint16_t>(std::stoul(bound.substr(bound.rfind(':') + 1)));
        std::lock_guard<std::mutex> lock(device_mutex);
        device = start_device(o, 1, 0, port, report_of(1));
        if (device == nullptr) {
            std::fprintf(stderr, "soak: cannot start %s beside this program\n", ORVEX_SOAK_FILE);
            end_now(EXIT_UNAVAILABLE);
        }
    });
    side& me = *new side(o, soak::direction::host_to_device, std::move(link), common, {});

    // The keeper waits for each life of the device to end and starts the
    // second once the first has restarted.
    std::vector<device_life> lives;
    std::thread keeper([&] {
        for (unsigned life = 1;; ++life) {
            int exit = -1;
            const double left_s = std::max(0.0, o.limit_seconds - seconds_since(start));
            os_process_t* p;
            {
                std::lock_guard<std::mutex> lock(device_mutex);
                p = device;
            }
            if (os_process_wait(p, static_cast<std::uint32_t>(left_s * 1000), &exit) != OS_WAIT_SIGNALED)
                exit = -1;
            lives.push_back(read_life(report_of(life), exit));
            const device_life& ended = lives.back();
            if (life > 1 || !ended.restarted || exit != 0 || !ended.problem.empty()) {
                std::lock_guard<std::mutex> lock(device_mutex);
                os_process_release(device);
                device = nullptr;
                return;
            }
            std::printf("soak: the device restarted after %s; messages from %zu on go with its next life\n",
                        format_seconds(seconds_since(start)).c_str(), ended.next_index);
            std::fflush(stdout);
            std::lock_guard<std::mutex> lock(device_mutex);
            os_process_release(device);
            device = start_device(o, life + 1, ended.next_index, port, report_of(life + 1));
            if (device == nullptr) {
                lives.back().problem = "the device could not be started again";
                return;
            }
        }
    });

    stage = "sending";
    me.send_all(start, o.send_seconds, kHostMac, kDeviceMac, 0);
    const double send_time = seconds_since(start);

    // The end notice is resent by the stack until the device takes it; the
    // device ends once its own sender is done too.
    stage = "waiting for the device";
    static const std::uint8_t kEndNotice[] = {'e', 'n', 'd'};
    me.ep().send(soak::kEndId, kEndNotice, sizeof kEndNotice, kHostMac, kDeviceMac, send_mode::no_wait);
    keeper.join();

    // The device's record, both lives together.
    const std::vector<std::uint32_t> device_sizes = soak::plan_sizes(o.seed, soak::direction::device_to_host, o.bytes);
    std::vector<int> device_sends(device_sizes.size(), soak::not_sent);
    std::vector<soak::arrival> device_arrivals(me.out_sizes().size());
    link_direction_stats device_link;
    double device_longest = 0;
    std::uint64_t device_stray = 0;
    std::uint64_t device_unexpected = 0;
    std::uint64_t device_corrupted = 0;
    std::vector<std::string> problems;
    std::vector<std::string> corruptions = {me.in().first_corruption()};
    for (std::size_t n = 0; n < lives.size(); ++n) {
        const device_life& l = lives[n];
        if (!l.problem.empty())
            problems.push_back(l.problem);
        if (l.exit != 0)
            problems.push_back("the device program (life " + std::to_string(n + 1) + ") ended with " +
                               std::to_string(l.exit));
        else if (!l.complete && !l.restarted)
            problems.push_back("the device did not finish");
        for (std::size_t i = 0; i < l.sends.size() && i < device_sends.size(); ++i)
            if (l.sends[i] != soak::not_sent)
                device_sends[i] = l.sends[i];
        for (std::size_t i = 0; i < l.arrivals.size() && i < device_arrivals.size(); ++i)
            device_arrivals[i].intact += l.arrivals[i];
        add_stats(device_link, l.link);
        device_longest = std::max(device_longest, l.longest);
        device_stray += l.stray;
        device_unexpected += l.unexpected;
        device_corrupted += l.corrupted;
        corruptions.push_back(l.corruption);
    }
    if (!lives.empty() && lives.back().restarted)
        problems.push_back("the device restarted but did not come back");

    // What the device was told was delivered is in this side's inbox, or
    // arrives within moments.
    stage = "collecting the last arrivals";
    const auto grace_end = clock_type::now() + kArrivalGrace;
    for (std::size_t i = 0; i < device_sends.size(); ++i) {
        if (device_sends[i] != soak::reported_delivered)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - clock_type::now());
        me.in().wait_intact(i, std::max(left, std::chrono::milliseconds(0)));
    }
    const link_stats links{me.link_stats(), device_link};
    me.ep().stop(std::chrono::seconds(2));

    const soak::verdict to_device =
        soak::judge(me.out_sizes(), o.ids, me.sends(), device_arrivals, device_corrupted);
    const soak::verdict to_host = soak::judge(device_sizes, o.ids, device_sends, me.in().arrivals(), me.in().corrupted());
    const double wall = seconds_since(start);

    std::printf("soak: %s\n", counts_text("host -> device", to_device).c_str());
    std::printf("soak: %s\n", counts_text("device -> host", to_host).c_str());
    std::printf("soak: stray bytes delivered: host %" PRIu64 ", device %" PRIu64 "; unexpected ids: host %" PRIu64
                ", device %" PRIu64 "; device lives %zu\n",
                me.in().stray_bytes(), device_stray, me.in().unexpected(), device_unexpected, lives.size());
    std::printf("soak: link (out: host -> device, in: device -> host) %s\n", format_link_stats(links).c_str());
    std::printf("soak: longest send: host %.1f s, device %.1f s; senders done after %.1f s\n", me.longest_send_s(),
                device_longest, send_time);
    const auto list = [&o](const char* what, const char* name, const std::vector<std::size_t>& indices,
                           const std::vector<std::uint32_t>& sizes) {
        for (std::size_t i : indices)
            std::printf("soak: %s: %s message %zu (id %u, %u bytes)\n", what, name, i, soak::id_of(i, o.ids), sizes[i]);
    };
    list("lost though reported delivered", "host -> device", to_device.lost_indices, me.out_sizes());
    list("lost though reported delivered", "device -> host", to_host.lost_indices, device_sizes);
    list("delivered more than once", "host -> device", to_device.multi_packet_duplicate_indices, me.out_sizes());
    list("delivered more than once", "device -> host", to_host.multi_packet_duplicate_indices, device_sizes);
    for (const std::string& corruption : corruptions)
        if (!corruption.empty())
            std::printf("soak: first corrupted delivery: %s\n", corruption.c_str());

    if (!to_device.ok() || !to_host.ok())
        problems.push_back("a message was corrupted, duplicated or lost though reported delivered");
    if (me.in().unexpected() + device_unexpected > 0)
        problems.push_back("deliveries of ids that were never planned");
    if (to_device.delivered == 0 || to_host.delivered == 0)
        problems.push_back("no message got through in one direction");

    std::printf("soak: %s: messages %zu, repeats of ids %zu, delivered %zu, reported failed %zu, failed with the "
                "restart %zu, corrupted %zu, duplicates one-packet %zu / multi-packet %zu, lost though reported "
                "delivered %zu; seed %" PRIu64 ", wall time %.1f s\n",
                problems.empty() ? "PASSED" : "FAILED", to_device.sent + to_host.sent,
                to_device.id_repeats + to_host.id_repeats, to_device.delivered + to_host.delivered,
                to_device.reported_failed + to_host.reported_failed,
                to_device.failed_with_restart + to_host.failed_with_restart, to_device.corrupted + to_host.corrupted,
                to_device.one_packet_duplicates + to_host.one_packet_duplicates,
                to_device.multi_packet_duplicates + to_host.multi_packet_duplicates,
                to_device.lost_reported_delivered + to_host.lost_reported_delivered, o.seed, wall);
    for (const std::string& p : problems)
        std::printf("soak: FAILED: %s\n", p.c_str());
    end_now(problems.empty() ? EXIT_OK : EXIT_FAILED);
}

} // namespace

int main(int argc, char** argv)
{
    soak_options o;
    CLI::App app("orvex_soak: the seeded soak, host and simulated device through a faulty link", "orvex_soak");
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
    app.add_option("--faults", o.faults, std::string("the link emulator's faults on each side (default ") + kFaultMix +
                                             "; the seed is the soak's)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                try {
                    parse_link_settings(text);
                } catch (const std::invalid_argument& e) {
                    return e.what();
                }
                return std::string();
            },
            "SPEC"));
    app.add_option("--trace", o.trace_level, "the stack's trace lines on stderr, from LEVEL (1 verbose ... 7 silent)")
        ->expected(0, 1)
        ->default_str("0")
        ->each([&](const std::string&) { o.trace = true; })
        ->check(CLI::Range(0, 7));
    app.add_flag("-v,--verbose", o.verbose, "a line on stderr for every message sent, on both sides");
    app.add_option("--capture-dir", o.capture_dir,
                   "record what each side's stack wrote and received in DIR/host.pcapng and DIR/device.pcapng");
    app.add_option("--ids", o.ids, "message ids used in turn by each direction (default 3)")
        ->check(CLI::Range(1u, soak::kMaxIds));
    app.add_option("--restart-at", o.restart_at,
                   "the device restarts this many seconds into the run (default 15; 0: never)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_flag("--device", o.device)->group("");
    app.add_option("--life", o.life)->group("");
    app.add_option("--start-index", o.start_index)->group("");
    app.add_option("--port", o.port)->group("");
    app.add_option("--report", o.report)->group("");
    app.add_option("STREAM", o.stream)->group("");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }
    if (!o.seed_given) {
        if (const char* text = std::getenv("ORVEX_SOAK_SEED"); text != nullptr && *text != '\0') {
            char* end = nullptr;
            o.seed = std::strtoull(text, &end, 0);
            if (*end != '\0') {
                std::fprintf(stderr, "orvex_soak: ORVEX_SOAK_SEED: '%s' is not a number\n", text);
                return EXIT_USAGE;
            }
        }
    }
    if (o.device && (o.report.empty() || o.port == 0)) {
        std::fprintf(stderr, "orvex_soak: --device needs --report and --port\n");
        return EXIT_USAGE;
    }
    try {
        return o.device ? run_device(o) : run_host(o);
    } catch (const transport_error& e) {
        std::fprintf(stderr, "orvex_soak: %s\n", e.what());
        return exit_code_of(e.kind());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex_soak: %s\n", e.what());
        return EXIT_FAILED;
    }
}
