// Two processes over a socket pair, each running the whole stack through
// the host API, as two host applications would (the peer is
// bench_host_link_peer, started beside this program). Every send waits for
// the stack's completion (the last acknowledgement).
//
// First, without the stack, the same two processes measure the stream
// itself: a 20-byte ping-pong and the throughput of 1 MiB in 64 KiB
// writes. Then both start their stacks on it and measure 20-byte, 64 KiB
// and 1 MiB messages: time, MB/s, and the CPU time of both processes per
// MiB (getrusage of each process; the peer reports its own through the
// stack). Logging stays at the default threshold with nobody listening.
//
// After the runs a summary sets the throughput beside the window model
//   G = W*P / ((W*B + 72) / R + RTT),  W = 4, P = 1024, B = 1124,
// with RTT the median 20-byte send with waiting through the stack, and R
// the stream's measured raw throughput (a socket pair has no link rate of
// its own). The raw phases run first because the stacks take the stream
// over for good; pass --benchmark_filter to run a part, and the summary
// shows what it has.
//
// On a shared machine the figures follow the load of the moment: pin both
// processes (taskset -c 4-7 bench_host_link; the peer inherits the set)
// and compare builds in runs made one right after the other. --pin=H,P
// puts this program on CPU H and the peer on CPU P instead, each process
// on a core of its own as two hosts at the ends of a link would be: the
// hand-offs between the threads of one process then stay on one core,
// while the stream still crosses between two (on a virtual machine a
// wake-up across cores costs several times one within a core).
//
// --versus=N runs N rounds of the stack against the skeleton instead (a
// second peer process runs the skeleton on a stream of its own; this
// process runs the stack and the skeleton's host side, each idle while the
// other runs). A round sends 1 MiB messages and then 20-byte messages, all
// with waiting, through one and then the other (the order alternates with
// the rounds), and prints both and their ratios: CPU of both processes per
// MiB, throughput, median 20-byte send. --window=W sets the transmit
// window of both (default 4). The medians of the ratios close the run, with
// the peak memory of the stack's peer and of this process. Pin as the
// figures need: taskset -c 0-3 with --pin=0-1,2-3 (one side per two cores),
// or --pin=0,2 (one core per process) for the 20-byte figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench_host_link.h"
#include "bench_skeleton.h"
#include "hal_interface.h"
#include "orvex_host.h"
#include "stream_link.h"

namespace {

using steady = std::chrono::steady_clock;

os_stream_t* _stream = nullptr;
bool _stack_started = false;
bool _stack_failed = false;

std::mutex _lock;
std::condition_variable _changed;
unsigned _replies = 0;           // under _lock
bench_link::CpuReply _reply{};    // under _lock

int on_data(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t)
{
    if (utag_id(tag) != bench_link::kReplyId || nbytes != sizeof(bench_link::CpuReply))
        return 0;
    std::lock_guard<std::mutex> guard(_lock);
    std::memcpy(&_reply, buf, sizeof _reply);
    ++_replies;
    _changed.notify_all();
    return 0;
}

int on_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

void on_received(const void* buf, unsigned int n)
{
    Orvex_Stub_NotifyReceivedData(nullptr, const_cast<void*>(buf), n, nullptr);
}

bool read_exactly(void* buf, size_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const long got = os_stream_read(_stream, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

void report_latency(benchmark::State& state, const std::vector<double>& us)
{
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_RawRoundTrip(benchmark::State& state)
{
    if (_stack_started) {
        state.SkipWithError("the stacks hold the stream");
        return;
    }
    unsigned char ping[bench_link::kPingSize] = {bench_link::kOpEcho};
    unsigned char pong[bench_link::kPingSize];
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = steady::now();
        if (os_stream_write(_stream, ping, sizeof ping) != 0 || !read_exactly(pong, sizeof pong)) {
            state.SkipWithError("stream failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    }
    report_latency(state, us);
}

void BM_RawThroughput(benchmark::State& state)
{
    if (_stack_started) {
        state.SkipWithError("the stacks hold the stream");
        return;
    }
    const uint32_t total = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> block(65536, 0x5A);
    for (auto _ : state) {
        unsigned char head[5] = {bench_link::kOpSink};
        std::memcpy(head + 1, &total, 4);
        bool ok = os_stream_write(_stream, head, sizeof head) == 0;
        for (uint32_t sent = 0; ok && sent < total; sent += static_cast<uint32_t>(block.size()))
            ok = os_stream_write(_stream, block.data(), std::min<size_t>(block.size(), total - sent)) == 0;
        unsigned char done = 0;
        if (!ok || !read_exactly(&done, 1)) {
            state.SkipWithError("stream failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

bool start_stack()
{
    if (_stack_started || _stack_failed)
        return _stack_started;
    _stack_failed = true;
    const unsigned char op = bench_link::kOpSwitch;
    if (os_stream_write(_stream, &op, 1) != 0)
        return false;
    Orvex_Stub_LibStartup(0);
    if (Orvex_Stub_RegisterCallback(on_data, on_event) != E_OK || Orvex_Stub_SetHookDeviceWrite(link_write_hook) != 1 ||
        !link_open(_stream, on_received))
        return false;
    _stack_started = true;
    _stack_failed = false;
    return true;
}

unsigned next_id()
{
    static unsigned id = 0;
    id = id % 4000 + 1;
    return id;
}

bool send_waiting(const std::vector<uint8_t>& bytes)
{
    const SendOption_T wait{ORVEX_SEND_OPTION_SIZE, 0, 0, 1, 0};
    return Orvex_Stub_SendData(0, next_id(), bytes.data(), static_cast<unsigned>(bytes.size()), bench_link::kHostMac,
                               bench_link::kPeerMac, &wait) == 1;
}

// The peer's CPU time and delivered bytes, asked for through the stack.
bool query_peer(bench_link::CpuReply& out)
{
    const SendOption_T no_wait{ORVEX_SEND_OPTION_SIZE, 0, 0, 0, 0};
    const uint8_t query = 0;
    std::unique_lock<std::mutex> guard(_lock);
    const unsigned before = _replies;
    guard.unlock();
    if (Orvex_Stub_SendData(0, bench_link::kQueryId, &query, 1, bench_link::kHostMac, bench_link::kPeerMac,
                            &no_wait) != 1)
        return false;
    guard.lock();
    if (!_changed.wait_for(guard, std::chrono::seconds(10), [&] { return _replies != before; }))
        return false;
    out = _reply;
    return true;
}

void BM_StackSend(benchmark::State& state)
{
    if (!start_stack()) {
        state.SkipWithError("the stacks did not start");
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> message(size, 0xA5);
    // One message first, so that no measurement pays for the heaps' growth.
    send_waiting(message);
    bench_link::CpuReply peer_before{};
    bench_link::CpuReply peer_after{};
    if (!query_peer(peer_before)) {
        state.SkipWithError("the peer did not answer");
        return;
    }
    const uint64_t host_before = bench_link::process_cpu_us();
    const uint64_t host_switches_before = bench_link::process_switches();
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = steady::now();
        if (!send_waiting(message)) {
            state.SkipWithError("send refused");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    }
    const uint64_t host_after = bench_link::process_cpu_us();
    const uint64_t host_switches_after = bench_link::process_switches();
    if (!query_peer(peer_after)) {
        state.SkipWithError("the peer did not answer");
        return;
    }
    const double mib = static_cast<double>(size) * static_cast<double>(state.iterations()) / 1048576.0;
    const double host_ms = static_cast<double>(host_after - host_before) / 1000.0;
    const double peer_ms = static_cast<double>(peer_after.cpu_us - peer_before.cpu_us) / 1000.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["cpu_ms_per_MiB"] = (host_ms + peer_ms) / mib;
    state.counters["host_cpu_ms_per_MiB"] = host_ms / mib;
    state.counters["peer_cpu_ms_per_MiB"] = peer_ms / mib;
    // Context switches of both processes per 1 KiB of message (a packet at
    // the default packet size).
    const double kib = mib * 1024.0;
    state.counters["switches_per_KiB"] =
        static_cast<double>((host_switches_after - host_switches_before) +
                            (peer_after.switches - peer_before.switches)) / kib;
    // Bytes that reached the peer's data callback, against those sent.
    state.counters["delivered_ratio"] =
        static_cast<double>(peer_after.delivered - peer_before.delivered) / (mib * 1048576.0);
    report_latency(state, us);
}

// The medians of every run, by benchmark name, for the summary.
struct Median {
    double real_time_us = 0;
    double bytes_per_second = 0;
    std::map<std::string, double> counters;
};
std::map<std::string, Median> _medians;

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override
    {
        for (const Run& run : reports) {
            if (run.aggregate_name != "median" || run.error_occurred)
                continue;
            Median& m = _medians[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)];
            m.real_time_us = run.GetAdjustedRealTime() / 1000.0; // the benchmarks report ns
            for (const auto& [name, counter] : run.counters)
                m.counters[name] = counter.value;
            auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end())
                m.bytes_per_second = bytes->second.value;
        }
        ConsoleReporter::ReportRuns(reports);
    }
};

const Median* find(const std::string& name)
{
    auto it = _medians.find(name);
    return it == _medians.end() ? nullptr : &it->second;
}

void print_summary()
{
    constexpr double W = 4, P = 1024, B = 1124;
    const Median* raw_rtt = find("raw_round_trip");
    const Median* raw_rate = find("raw_throughput/1048576");
    const Median* small = find("stack_send_wait/20");
    std::printf("\nsummary (medians of the repetitions above; MB = 10^6 bytes)\n");
    if (raw_rtt == nullptr && small != nullptr)
        std::printf("20-byte send with waiting: median %.1f us, p99 %.1f us\n", small->counters.at("p50_us"),
                    small->counters.at("p99_us"));
    if (raw_rtt != nullptr && small != nullptr) {
        const double s50 = small->counters.at("p50_us"), s99 = small->counters.at("p99_us");
        const double r50 = raw_rtt->counters.at("p50_us"), r99 = raw_rtt->counters.at("p99_us");
        std::printf("20-byte send with waiting: median %.1f us, p99 %.1f us; raw stream round trip: median %.1f us, "
                    "p99 %.1f us; ratio of medians %.2f, of p99 %.2f\n",
                    s50, s99, r50, r99, s50 / r50, s99 / r99);
    }
    double model = 0;
    if (raw_rate == nullptr || small == nullptr) {
        std::printf("window model: needs raw_throughput and stack_send_wait/20 in the same run\n");
    } else {
        const double R = raw_rate->bytes_per_second;
        const double rtt_s = small->counters.at("p50_us") / 1e6;
        model = W * P / ((W * B + 72) / R + rtt_s);
        std::printf("window model G = W*P / ((W*B + 72)/R + RTT), W 4, P 1024, B 1124; R = the stream's raw "
                    "throughput %.1f MB/s (1 MiB in 64 KiB writes; a socket pair has no link rate), RTT = the median "
                    "20-byte send with waiting, %.1f us: G = %.2f MB/s\n",
                    R / 1e6, rtt_s * 1e6, model / 1e6);
    }
    for (const char* name : {"stack_send_wait/20", "stack_send_wait/65536", "stack_send_wait/1048576"}) {
        const Median* m = find(name);
        if (m == nullptr)
            continue;
        std::printf("%-24s %7.3f MB/s", name, m->bytes_per_second / 1e6);
        if (model > 0 && std::strcmp(name, "stack_send_wait/20") != 0)
            std::printf(" = %.2f x model", m->bytes_per_second / model);
        std::printf("; CPU of both processes %.1f ms per MiB (host %.1f, peer %.1f); %.1f context switches per KiB\n",
                    m->counters.at("cpu_ms_per_MiB"), m->counters.at("host_cpu_ms_per_MiB"),
                    m->counters.at("peer_cpu_ms_per_MiB"), m->counters.at("switches_per_KiB"));
    }
}

// ---- the stack against the skeleton -----------------------------------------

os_stream_t* _skeleton_stream = nullptr;
unsigned _skeleton_replies = 0;           // under _lock
bench_link::CpuReply _skeleton_reply{};    // under _lock

void skeleton_reply(const bench_link::CpuReply& r)
{
    std::lock_guard<std::mutex> guard(_lock);
    _skeleton_reply = r;
    ++_skeleton_replies;
    _changed.notify_all();
}

bool query_skeleton_peer(bench_link::CpuReply& out)
{
    std::unique_lock<std::mutex> guard(_lock);
    const unsigned before = _skeleton_replies;
    guard.unlock();
    skeleton::send_query();
    guard.lock();
    if (!_changed.wait_for(guard, std::chrono::seconds(10), [&] { return _skeleton_replies != before; }))
        return false;
    out = _skeleton_reply;
    return true;
}

struct side_figures {
    double cpu_ms_per_mib = 0;
    double user_ms_per_mib = 0;   // its user part
    double switches_per_kib = 0;  // context switches of both processes
    double mb_per_s = 0;
    double small_us = 0;
    bool ok = false;
};

constexpr unsigned kBigMessages = 6;     // 1 MiB each, per side and round
constexpr unsigned kSmallMessages = 400; // 20 bytes each

side_figures run_side(bool stack, unsigned window)
{
    side_figures f;
    const std::vector<uint8_t> big(1048576, 0xA5);
    const std::vector<uint8_t> small(20, 0x5A);
    auto send = [&](const std::vector<uint8_t>& m) {
        return stack ? send_waiting(m) : skeleton::send(m.data(), m.size(), window);
    };
    auto query = [&](bench_link::CpuReply& r) { return stack ? query_peer(r) : query_skeleton_peer(r); };
    bench_link::CpuReply before{}, after{};
    if (!send(big) || !query(before))
        return f;
    const uint64_t host_before = bench_link::process_cpu_us();
    const uint64_t host_user_before = bench_link::process_user_us();
    const uint64_t host_switches_before = bench_link::process_switches();
    const auto start = steady::now();
    for (unsigned i = 0; i < kBigMessages; ++i)
        if (!send(big))
            return f;
    const double seconds = std::chrono::duration<double>(steady::now() - start).count();
    const uint64_t host_after = bench_link::process_cpu_us();
    const uint64_t host_user_after = bench_link::process_user_us();
    const uint64_t host_switches_after = bench_link::process_switches();
    if (!query(after))
        return f;
    const double mib = kBigMessages;
    f.user_ms_per_mib = (static_cast<double>(host_user_after - host_user_before) +
                         static_cast<double>(after.user_us - before.user_us)) / 1000.0 / mib;
    f.switches_per_kib = static_cast<double>((host_switches_after - host_switches_before) +
                                             (after.switches - before.switches)) / (mib * 1024.0);
    f.cpu_ms_per_mib = (static_cast<double>(host_after - host_before) + static_cast<double>(after.cpu_us - before.cpu_us)) /
                       1000.0 / mib;
    f.mb_per_s = mib * 1048576.0 / seconds / 1e6;
    std::vector<double> us;
    for (unsigned i = 0; i < kSmallMessages; ++i) {
        const auto t = steady::now();
        if (!send(small))
            return f;
        us.push_back(std::chrono::duration<double, std::micro>(steady::now() - t).count());
    }
    f.small_us = percentile(us, 0.5);
    f.ok = true;
    return f;
}

int run_versus(unsigned rounds, unsigned window)
{
    if (!start_stack()) {
        std::fprintf(stderr, "the stacks did not start\n");
        return 2;
    }
    if (Orvex_Stub_SetParam(0, CMD_SESSION_SET_TXWINDOW, 0, window) != 0) {
        std::fprintf(stderr, "--window=%u: the stack takes 1 to 64\n", window);
        return 64;
    }
    skeleton::callbacks cb;
    cb.reply = skeleton_reply;
    if (!skeleton::start(_skeleton_stream, cb)) {
        std::fprintf(stderr, "the skeleton did not start\n");
        return 2;
    }
    std::printf("window %u; per side and round %u messages of 1 MiB, then %u of 20 bytes, all waiting\n", window,
                kBigMessages, kSmallMessages);
    std::printf("%5s | %21s %6s | %17s %6s | %17s %6s | %13s | %11s\n", "round", "CPU ms/MiB st / sk", "ratio",
                "MB/s st / sk", "ratio", "20 B us st / sk", "ratio", "user st / sk", "sw/KiB st/sk");
    std::vector<double> cpu, rate, small;
    for (unsigned r = 0; r < rounds; ++r) {
        side_figures st, sk;
        if (r % 2 == 0) {
            st = run_side(true, window);
            sk = run_side(false, window);
        } else {
            sk = run_side(false, window);
            st = run_side(true, window);
        }
        if (!st.ok || !sk.ok) {
            std::fprintf(stderr, "round %u: a send failed (%s)\n", r + 1, st.ok ? "skeleton" : "stack");
            return 1;
        }
        cpu.push_back(st.cpu_ms_per_mib / sk.cpu_ms_per_mib);
        rate.push_back(st.mb_per_s / sk.mb_per_s);
        small.push_back(st.small_us / sk.small_us);
        std::printf("%5u | %10.1f / %8.1f %6.3f | %8.2f / %6.2f %6.3f | %8.1f / %6.1f %6.3f | %5.1f / %5.1f | %4.2f / %4.2f\n",
                    r + 1, st.cpu_ms_per_mib, sk.cpu_ms_per_mib, cpu.back(), st.mb_per_s, sk.mb_per_s, rate.back(),
                    st.small_us, sk.small_us, small.back(), st.user_ms_per_mib, sk.user_ms_per_mib,
                    st.switches_per_kib, sk.switches_per_kib);
        std::fflush(stdout);
    }
    bench_link::CpuReply peer{};
    query_peer(peer);
    std::printf("medians of %u rounds, stack / skeleton: CPU per MiB %.3f, throughput %.3f, 20-byte send %.3f\n",
                rounds, percentile(cpu, 0.5), percentile(rate, 0.5), percentile(small, 0.5));
    std::printf("peak memory: the stack's peer %.1f MB, this process (stack and skeleton) %.1f MB\n",
                static_cast<double>(peer.max_rss_kb) / 1024.0,
                static_cast<double>(bench_link::process_max_rss_kb()) / 1024.0);
    return 0;
}

}  // namespace

// "--NAME=N": the number after the option, removed from args; `fallback`
// when absent. False when malformed.
bool take_number_option(std::vector<char*>& args, const char* name, unsigned& value)
{
    const size_t n = std::strlen(name);
    for (auto it = args.begin() + 1; it != args.end(); ++it) {
        if (std::strncmp(*it, name, n) != 0)
            continue;
        char* end = nullptr;
        const unsigned long v = std::strtoul(*it + n, &end, 10);
        args.erase(it);
        if (end == nullptr || *end != '\0' || v == 0 || v > 100000)
            return false;
        value = static_cast<unsigned>(v);
        return true;
    }
    return true;
}

// "--pin=H,P": this program's CPUs and the peers', as "--cpu=P" for the
// peers (each a CPU or a range N-M); empty when not asked. False on a
// malformed option.
bool take_pin_option(std::vector<char*>& args, std::string& peer_cpu)
{
    static const char kPin[] = "--pin=";
    for (auto it = args.begin() + 1; it != args.end(); ++it) {
        if (std::strncmp(*it, kPin, sizeof kPin - 1) != 0)
            continue;
        const std::string value = *it + sizeof kPin - 1;
        args.erase(it);
        const size_t comma = value.find(',');
        if (comma == std::string::npos || !bench_link::pin_to_cpu(value.substr(0, comma).c_str()))
            return false;
        peer_cpu = bench_link::kCpuOption + value.substr(comma + 1);
        return true;
    }
    return true;
}

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    std::string peer_cpu;
    if (!take_pin_option(args, peer_cpu)) {
        std::fprintf(stderr, "--pin=H,P: two CPU numbers this program may run on\n");
        return 64;
    }
    unsigned rounds = 0;
    unsigned window = 4;
    if (!take_number_option(args, "--versus=", rounds) || !take_number_option(args, "--window=", window)) {
        std::fprintf(stderr, "--versus=N, --window=W: positive numbers\n");
        return 64;
    }
    const char* peer_args[] = {peer_cpu.c_str()};
    os_process_t* peer = os_process_start_connected(BENCH_PEER_FILE, peer_cpu.empty() ? 0 : 1, peer_args, &_stream);
    if (peer == nullptr) {
        std::fprintf(stderr, "could not start %s beside this program\n", BENCH_PEER_FILE);
        return 2;
    }
    if (rounds != 0) {
        const char* skeleton_args[] = {bench_link::kSkeletonOption, peer_cpu.c_str()};
        os_process_t* skeleton_peer = os_process_start_connected(BENCH_PEER_FILE, peer_cpu.empty() ? 1 : 2,
                                                                 skeleton_args, &_skeleton_stream);
        if (skeleton_peer == nullptr) {
            std::fprintf(stderr, "could not start %s beside this program\n", BENCH_PEER_FILE);
            return 2;
        }
        const int result = run_versus(rounds, window);
        std::fflush(stdout);
        skeleton::shutdown();
        link_shutdown();
        link_wait_closed(10000);
        for (os_process_t* p : {peer, skeleton_peer}) {
            if (os_process_wait(p, 10000, nullptr) != OS_WAIT_SIGNALED) {
                os_process_kill(p);
                os_process_wait(p, 5000, nullptr);
            }
            os_process_release(p);
        }
        return result;
    }
    benchmark::RegisterBenchmark("raw_round_trip", BM_RawRoundTrip)->Iterations(5000)->UseRealTime();
    benchmark::RegisterBenchmark("raw_throughput", BM_RawThroughput)->Arg(1048576)->Iterations(50)->UseRealTime();
    benchmark::RegisterBenchmark("stack_send_wait", BM_StackSend)->Arg(20)->Iterations(1000)->UseRealTime();
    benchmark::RegisterBenchmark("stack_send_wait", BM_StackSend)->Arg(65536)->Iterations(40)->UseRealTime();
    benchmark::RegisterBenchmark("stack_send_wait", BM_StackSend)->Arg(1048576)->Iterations(4)->UseRealTime();

    // Ten repetitions and their aggregates unless told otherwise.
    std::string reps = "--benchmark_repetitions=10";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    bool has_reps = false;
    for (size_t i = 1; i < args.size(); ++i)
        has_reps = has_reps || std::strncmp(args[i], "--benchmark_repetitions", 23) == 0;
    if (!has_reps) {
        args.push_back(reps.data());
        args.push_back(aggregates.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary();
    std::fflush(stdout);

    if (_stack_started) {
        link_shutdown();
        link_wait_closed(10000);
    } else {
        os_stream_shutdown(_stream);
    }
    int peer_exit = -1;
    if (os_process_wait(peer, 10000, &peer_exit) != OS_WAIT_SIGNALED) {
        os_process_kill(peer);
        os_process_wait(peer, 5000, nullptr);
    }
    os_process_release(peer);
    benchmark::Shutdown();
    return 0;
}
