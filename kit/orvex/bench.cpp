// orvex bench: goodput of messages through the stack between two
// processes, beside the window model for the same link,
//   G = W·P / ((W·B + 72)/R + RTT),
// W the window, P the packet size, B = P + 20 + 16·ceil((P+20)/244) the wire
// bytes of one packet, 72 the wire bytes of the window's answers, R the
// link rate and RTT the measured round trip of a small message. By default
// the device is this program's simulator in a second process on a stream;
// --via ADDRESS measures against whatever serves that address.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "transport/address.h"
#include "orvex/demo_scenario.h"
#include "transport/inherited.h"
#include "orvex_host.h"
#include "os_process.h"
#include "endpoint/report.h"
#include "orvex/verbs.h"

namespace orvex::tool {

namespace {

using clock_type = std::chrono::steady_clock;

struct bench_options {
    common_options common;
    std::string via;
    std::string sizes_text = "1048576,65536";
    std::vector<std::uint32_t> sizes;
    unsigned repeat = 10;
    unsigned rtt_samples = 200;
    double rate = 0; // bytes/s; 0: not declared
};

constexpr unsigned kSmallMessage = 20;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0.0;
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// Wire bytes of one session data packet of P payload bytes.
double wire_bytes_of_packet(double p)
{
    const double framed = p + ORVEX_SESSION_FRAME_OVERHEAD;
    return framed + ORVEX_PHYSICAL_FRAME_OVERHEAD * std::ceil(framed / ORVEX_PHYSICAL_PACKET_SIZE);
}

// Bytes per second the window model predicts; rate 0 is an unlimited link.
double window_model(double w, double p, double rate, double rtt_s)
{
    const double serialisation = rate > 0 ? (w * wire_bytes_of_packet(p) + 72) / rate : 0.0;
    return w * p / (serialisation + rtt_s);
}

// The link rate an address implies: a serial port's bytes per second (8N1:
// ten bits a byte).
double rate_of_address(const std::string& text)
{
    const address a = parse_address(text);
    return a.kind == address_kind::serial ? a.baud / 10.0 : 0.0;
}

// A round trip of 20 bytes over a stream pair inside this process, the
// floor a message's round trip stands on.
double raw_stream_round_trip(unsigned samples)
{
    os_stream_t* a = nullptr;
    os_stream_t* b = nullptr;
    if (os_stream_pair(&a, &b) != 0)
        return 0.0;
    std::thread echo([b] {
        std::uint8_t buf[kSmallMessage];
        for (;;) {
            std::size_t got = 0;
            while (got < sizeof buf) {
                const long n = os_stream_read(b, buf + got, sizeof buf - got);
                if (n <= 0)
                    return;
                got += static_cast<std::size_t>(n);
            }
            if (os_stream_write(b, buf, sizeof buf) != 0)
                return;
        }
    });
    std::vector<double> times;
    std::uint8_t buf[kSmallMessage] = {};
    for (unsigned i = 0; i < samples; ++i) {
        const auto t0 = clock_type::now();
        if (os_stream_write(a, buf, sizeof buf) != 0)
            break;
        std::size_t got = 0;
        while (got < sizeof buf) {
            const long n = os_stream_read(a, buf + got, sizeof buf - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    os_stream_shutdown(a);
    echo.join();
    os_stream_close(a);
    os_stream_close(b);
    return median(times);
}

// Bytes per second through a bare stream pair inside this process: the
// link rate of a stream that no wire limits.
double raw_stream_rate()
{
    os_stream_t* a = nullptr;
    os_stream_t* b = nullptr;
    if (os_stream_pair(&a, &b) != 0)
        return 0.0;
    constexpr std::size_t kTotal = 64u << 20;
    std::thread drain([b] {
        std::vector<std::uint8_t> buf(64 * 1024);
        std::size_t got = 0;
        while (got < kTotal) {
            const long n = os_stream_read(b, buf.data(), buf.size());
            if (n <= 0)
                return;
            got += static_cast<std::size_t>(n);
        }
    });
    const std::vector<std::uint8_t> block(1 << 20, 0xA5);
    const auto t0 = clock_type::now();
    std::size_t put = 0;
    while (put < kTotal && os_stream_write(a, block.data(), block.size()) == 0)
        put += block.size();
    drain.join();
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    os_stream_close(a);
    os_stream_close(b);
    return seconds > 0 ? put / seconds : 0.0;
}

unsigned packet_size_of(const common_options& o)
{
    unsigned p = ORVEX_SESSION_PACKET_SIZE;
    for (const setting& s : o.settings)
        if (s.cmd == CMD_SESSION_SET_PACKETSIZE)
            p = s.value;
    return p;
}

// The transmit window the stack was set to (--set window=N), or its default.
unsigned window_of(const common_options& o)
{
    unsigned w = ORVEX_SESSION_WINDOW;
    for (const setting& s : o.settings)
        if (s.cmd == CMD_SESSION_SET_TXWINDOW)
            w = s.value;
    return w;
}

struct size_result {
    std::uint32_t size;
    double median_s;
    double goodput;
    double model;
};

// Sends `bytes` with waiting and returns the seconds it took; throws when
// the message was not delivered.
double timed_send(endpoint& ep, unsigned id, const std::vector<std::uint8_t>& bytes)
{
    const auto t0 = clock_type::now();
    if (ep.send(id, bytes.data(), bytes.size(), host_mac(), device_mac(), send_mode::wait) != 1)
        throw verb_error(ep.address() + ": a message of " + std::to_string(bytes.size()) +
                                  " bytes was not delivered",
                              EXIT_UNAVAILABLE);
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The link to the device: a simulated device in a second process on a
// stream, or the address --via names.
struct bench_link {
    transport_ptr link;
    std::string text;
    os_process_t* device = nullptr;
};

bench_link open_bench_link(bench_options& o)
{
    bench_link b;
    if (o.via.empty()) {
        static const char* const args[] = {"sim", "-q", "--no-summary", "--"};
        os_stream_t* stream = nullptr;
        b.device = os_process_start_connected(program_file_name(), 4, args, &stream);
        if (b.device == nullptr)
            throw verb_error(std::string("cannot start ") + program_file_name() + " beside this program",
                             EXIT_UNAVAILABLE);
        b.link = adopt_stream(stream, "the simulated device's stream");
        b.text = "a stream to a simulated device in a second process";
    } else {
        b.link = open_transport(o.via, bound_reporter(parse_address(o.via)));
        b.text = o.via;
        if (o.rate == 0)
            o.rate = rate_of_address(o.via);
    }
    return b;
}

// What the run measured.
struct bench_figures {
    std::uint64_t bytes_moved = 0;
    double rtt = 0, rtt_p99 = 0, raw_rtt = 0;
    bool rate_measured = false;
    unsigned packet_size = 0, window = 0;
    std::vector<size_result> results;
    double host_cpu = 0, device_cpu = -1;
};

// The round trip of a small message (the first one also waits out the
// device's start-up, so it is not counted), and the link rate the model
// takes.
void measure_round_trip(bench_options& o, endpoint& ep, bench_figures& f)
{
    const std::vector<std::uint8_t> small(kSmallMessage, 0x5A);
    timed_send(ep, 1, small);
    std::vector<double> rtts;
    for (unsigned i = 0; i < o.rtt_samples; ++i) {
        rtts.push_back(timed_send(ep, 2 + (i & 0xFF), small));
        f.bytes_moved += small.size();
    }
    f.rtt = median(rtts);
    f.rtt_p99 = percentile(rtts, 0.99);
    f.raw_rtt = o.via.empty() ? raw_stream_round_trip(o.rtt_samples) : 0.0;
    // An emulated link's rate is the rate of the wire the model sees.
    if (o.rate == 0 && o.common.link && o.common.link->rate > 0)
        o.rate = static_cast<double>(o.common.link->rate);
    // A stream pair has no declared rate: the bare pair's own throughput is
    // the rate of its wire.
    if (o.rate == 0 && o.via.empty()) {
        o.rate = raw_stream_rate();
        f.rate_measured = o.rate > 0;
    }
}

// The median time of each size, beside the window model.
void measure_sizes(const bench_options& o, endpoint& ep, reporter& report, bench_figures& f)
{
    f.packet_size = packet_size_of(o.common);
    f.window = window_of(o.common);
    unsigned id = 0x400;
    for (std::uint32_t size : o.sizes) {
        const std::vector<std::uint8_t> message = demo::message_bytes(demo::Direction::host_to_device, 0, size);
        std::vector<double> times;
        for (unsigned r = 0; r < o.repeat; ++r) {
            times.push_back(timed_send(ep, id++ & ORVEX_MESSAGE_ID_MAX, message));
            f.bytes_moved += size;
            report.progress(r + 1, o.repeat);
        }
        report.end_progress();
        const double m = median(times);
        f.results.push_back(size_result{size, m, size / m, window_model(f.window, f.packet_size, o.rate, f.rtt)});
        report.event("delivered", {{"bytes", size}, {"median_ms", m * 1e3}, {"repeats", o.repeat}});
    }
}

// Waits for the simulated device to end and takes its CPU time.
void stop_device(os_process_t* device, bench_figures& f)
{
    if (device == nullptr)
        return;
    int exit_code = 0;
    if (os_process_wait(device, 15000, &exit_code) != OS_WAIT_SIGNALED)
        os_process_kill(device);
    else
        f.device_cpu = children_cpu_seconds();
    os_process_release(device);
}

nlohmann::json bench_summary(const bench_options& o, const std::string& link_text, const bench_figures& f)
{
    const double mib = f.bytes_moved / 1048576.0;
    const unsigned p = f.packet_size;
    nlohmann::json sizes = nlohmann::json::array();
    for (const size_result& r : f.results)
        sizes.push_back({{"bytes", r.size}, {"median_ms", r.median_s * 1e3}, {"goodput_mb_per_s", r.goodput / 1e6},
                         {"model_mb_per_s", r.model / 1e6}, {"ratio", r.goodput / r.model}});
    nlohmann::json summary = {{"link", link_text},     {"rate_bytes_per_s", o.rate}, {"rate_measured", f.rate_measured}, {"window", f.window},
                              {"packet_size", p},      {"wire_bytes_per_packet", wire_bytes_of_packet(p)},
                              {"rtt_median_us", f.rtt * 1e6}, {"rtt_p99_us", f.rtt_p99 * 1e6},
                              {"repeats", o.repeat},   {"sizes", sizes},
                              {"host_cpu_ms_per_mib", f.host_cpu * 1e3 / mib}};
    if (f.raw_rtt > 0)
        summary["raw_stream_rtt_median_us"] = f.raw_rtt * 1e6;
    if (f.device_cpu >= 0)
        summary["device_cpu_ms_per_mib"] = f.device_cpu * 1e3 / mib;
    return summary;
}

std::string bench_text(const bench_options& o, const std::string& link_text, const bench_figures& f)
{
    const double mib = f.bytes_moved / 1048576.0;
    const unsigned p = f.packet_size;
    char line[256];
    std::string text = "link: " + link_text + "\n";
    if (o.rate > 0) {
        std::snprintf(line, sizeof line, "link rate R: %.0f B/s (%s)\n", o.rate,
                      f.rate_measured ? "measured on a bare stream pair in this process" : "declared");
    } else {
        std::snprintf(line, sizeof line,
                      "link rate R: unlimited (none declared; --rate sets one): the model is W·P/RTT\n");
    }
    text += line;
    std::snprintf(line, sizeof line, "window W %u, packet P %u B, wire bytes a packet B %.0f\n", f.window, p,
                  wire_bytes_of_packet(p));
    text += line;
    std::snprintf(line, sizeof line, "round trip of a %u-byte message with waiting: median %.1f us, p99 %.1f us (%u)\n",
                  kSmallMessage, f.rtt * 1e6, f.rtt_p99 * 1e6, o.rtt_samples);
    text += line;
    if (f.raw_rtt > 0) {
        std::snprintf(line, sizeof line, "round trip of %u bytes on a bare stream pair (one process): median %.1f us (%.2fx)\n",
                      kSmallMessage, f.raw_rtt * 1e6, f.rtt / f.raw_rtt);
        text += line;
    }
    std::snprintf(line, sizeof line, "%10s  %12s  %14s  %14s  %6s\n", "size", "median", "goodput", "model", "ratio");
    text += line;
    for (const size_result& r : f.results) {
        std::snprintf(line, sizeof line, "%8u B  %9.3f ms  %9.3f MB/s  %9.3f MB/s  %6.3f\n", r.size, r.median_s * 1e3,
                      r.goodput / 1e6, r.model / 1e6, r.goodput / r.model);
        text += line;
    }
    std::snprintf(line, sizeof line, "CPU per MiB moved: host %.1f ms", f.host_cpu * 1e3 / mib);
    text += line;
    if (f.device_cpu >= 0) {
        std::snprintf(line, sizeof line, ", device %.1f ms (its whole run)", f.device_cpu * 1e3 / mib);
        text += line;
    }
    return text;
}

int run_bench(bench_options& o)
{
    demo::parse_sizes(o.sizes_text, o.sizes);
    reporter report(o.common, !o.via.empty() && parse_address(o.via).kind == address_kind::stdio);
    bench_link b = open_bench_link(o);
    static std::atomic<bool> finished{false};
    endpoint& ep = endpoint::start(wrap_transport(std::move(b.link), o.common), o.common, {},
                                   [&report](const link_end& how) {
                                       if (finished)
                                           return;
                                       report.error(how.message, how.code);
                                       end_program(how.code);
                                   });
    const double cpu_start = process_cpu_seconds();
    bench_figures f;
    measure_round_trip(o, ep, f);
    measure_sizes(o, ep, report, f);
    f.host_cpu = process_cpu_seconds() - cpu_start;
    finished = true;
    ep.stop(std::chrono::seconds(5));
    stop_device(b.device, f);
    return report.finish(bench_summary(o, b.text, f), bench_text(o, b.text, f), {});
}

} // namespace

verb_entry add_bench_verb(CLI::App& app)
{
    auto o = std::make_shared<bench_options>();
    CLI::App* verb = app.add_subcommand("bench", "goodput of messages to a simulated device, beside the window model");
    verb->add_option("--via", o->via, "measure against the device serving this address (e.g. tcp:127.0.0.1:PORT "
                                      "with `orvex sim tcp-listen:PORT` there) instead of a second process")
        ->check(address_validator());
    verb->add_option("--sizes", o->sizes_text, "message sizes in bytes (default 1048576,65536)")
        ->check(sizes_validator());
    verb->add_option("--repeat", o->repeat, "messages of each size; the median counts (default 10)")
        ->check(CLI::Range(1u, 100000u));
    verb->add_option("--rtt-samples", o->rtt_samples, "small messages for the round trip (default 200)")
        ->check(CLI::Range(1u, 1000000u));
    verb->add_option("--rate", o->rate, "the link rate R for the model, bytes/s (default: a serial port's baud/10, "
                                        "else unlimited)")
        ->check(CLI::Range(1.0, 1e12));
    add_common_options(*verb, o->common);
    return {verb, [o]() -> int { return run_bench(*o); }};
}

} // namespace orvex::tool
