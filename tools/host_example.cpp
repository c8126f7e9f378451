// The host example: a host application that drives the stack through the
// host API only. It starts the device peer as a second program, connected
// by a byte stream, installs a write hook that puts the stack's bytes on
// that stream and feeds what it reads back to the stack. Then it runs the
// demo: each message host -> device, checked by the device, then each
// message device -> host, checked here, byte for byte, one line per
// message.
//
//   orvex_host_example [--sizes a,b,...] [--alter-sent N] [--alter-reply N]
//                      [--timeout-s S] [--log-level L]
//
// --sizes        message sizes in bytes, each way (default 1,1024,4097,65536,1048576)
// --alter-sent N flip one byte of host message N after sending it
//                (the demo must then report it altered)
// --alter-reply N have the device flip one byte of its message N
// --timeout-s S  longest wait for one message (default 60)
// --log-level L  the stack's log threshold on both ends (1 verbose ... 7 silent)
//
// Exit code 0 when every message arrived intact; 1 when any was lost or
// altered; 2 when the demo could not start.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo_endpoint.h"
#include "demo_scenario.h"
#include "stream_link.h"

namespace {

demo::Inbox& _inbox = demo::endpoint_inbox();

bool send_message(unsigned id, const std::vector<uint8_t>& bytes)
{
    return demo::send_without_waiting(id, bytes, demo::kHostMac, demo::kDeviceMac);
}

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

void print_row(uint32_t size, const char* direction, double seconds, const char* result)
{
    const double mb_per_s = seconds > 0 ? size / 1e6 / seconds : 0.0;
    std::printf("%10u B  %-15s %10.3f ms %9.4f MB/s  %s\n", size, direction, seconds * 1e3, mb_per_s, result);
    std::fflush(stdout);
}

struct options {
    std::vector<uint32_t> sizes = demo::kDefaultSizes;
    long alter_sent = -1;
    long alter_reply = -1;
    uint32_t timeout_ms = 60000;
    long log_level = 0;
};

bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--sizes") {
            if (!demo::parse_sizes(value, o.sizes))
                return false;
        } else if (arg == "--alter-sent") {
            o.alter_sent = std::strtol(value, nullptr, 10);
        } else if (arg == "--alter-reply") {
            o.alter_reply = std::strtol(value, nullptr, 10);
        } else if (arg == "--timeout-s") {
            o.timeout_ms = static_cast<uint32_t>(std::strtoul(value, nullptr, 10) * 1000);
        } else if (arg == "--log-level") {
            o.log_level = std::strtol(value, nullptr, 10);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--sizes a,b,...] [--alter-sent N] [--alter-reply N] [--timeout-s S] "
                     "[--log-level L]\n",
                     argv[0]);
        return 2;
    }

    // The device peer, connected by a stream.
    const std::string sizes_text = demo::format_sizes(o.sizes);
    const std::string alter_text = std::to_string(o.alter_reply);
    const std::string level_text = std::to_string(o.log_level);
    const char* peer_args[] = {"--sizes", sizes_text.c_str(), "--alter", alter_text.c_str(), "--log-level",
                               level_text.c_str()};
    os_stream_t* stream = nullptr;
    os_process_t* peer = os_process_start_connected(ORVEX_PEER_FILE, 6, peer_args, &stream);
    if (peer == nullptr) {
        std::fprintf(stderr, "host: could not start %s beside this program\n", ORVEX_PEER_FILE);
        return 2;
    }

    _inbox.expect(demo::kReadyId, demo::kReadySize);
    for (size_t i = 0; i < o.sizes.size(); ++i) {
        _inbox.expect(demo::kVerdictId + static_cast<unsigned>(i), demo::kVerdictSize);
        _inbox.expect(demo::kDeviceDataId + static_cast<unsigned>(i), o.sizes[i]);
    }

    if (!demo::start_endpoint(stream, o.log_level)) {
        std::fprintf(stderr, "host: the stack did not start\n");
        os_process_kill(peer);
        os_process_wait(peer, 5000, nullptr);
        os_process_release(peer);
        return 2;
    }
    // The table starts once the device's stack answers, so that no row counts its start-up.
    std::vector<uint8_t> ready;
    if (!send_message(demo::kHelloId, std::vector<uint8_t>(demo::kHelloSize, 0)) ||
        !_inbox.take(demo::kReadyId, o.timeout_ms, ready)) {
        std::fprintf(stderr, "host: the device peer did not come up\n");
        os_process_kill(peer);
        os_process_wait(peer, 5000, nullptr);
        os_process_release(peer);
        return 2;
    }

    std::printf("%10s    %-15s %13s %14s  %s\n", "size", "direction", "time", "throughput", "result");
    size_t failures = 0;
    bool peer_lost = false;

    for (size_t i = 0; i < o.sizes.size() && !peer_lost; ++i) {
        const unsigned index = static_cast<unsigned>(i);
        std::vector<uint8_t> message = demo::message_bytes(demo::Direction::host_to_device, index, o.sizes[i]);
        if (o.alter_sent == static_cast<long>(i) && !message.empty())
            message[message.size() / 2] ^= 0x01;
        const auto start = steady::now();
        std::vector<uint8_t> reply;
        demo::Verdict verdict{index, demo::Outcome::missing, 0, 0};
        const bool sent = send_message(demo::kHostDataId + index, message);
        if (sent && _inbox.take(demo::kVerdictId + index, o.timeout_ms, reply) && demo::decode(reply, verdict) &&
            verdict.index == index) {
            print_row(o.sizes[i], "host -> device", seconds_since(start), demo::outcome_text(verdict.outcome));
        } else {
            verdict.outcome = demo::Outcome::missing;
            print_row(o.sizes[i], "host -> device", seconds_since(start), sent ? "MISSING" : "REFUSED");
        }
        failures += verdict.outcome == demo::Outcome::intact ? 0 : 1;
        peer_lost = link_closed();
    }

    for (size_t i = 0; i < o.sizes.size() && !peer_lost; ++i) {
        const unsigned index = static_cast<unsigned>(i);
        const auto start = steady::now();
        std::vector<uint8_t> message;
        const bool asked = send_message(demo::kRequestId + index, demo::encode(demo::Request{index, o.sizes[i]}));
        const bool arrived = asked && _inbox.take(demo::kDeviceDataId + index, o.timeout_ms, message);
        const double seconds = seconds_since(start);
        const demo::Verdict verdict = demo::check(demo::Direction::device_to_host, index, o.sizes[i], message);
        print_row(o.sizes[i], "device -> host", seconds,
                  !asked ? "REFUSED" : !arrived ? "MISSING" : demo::outcome_text(verdict.outcome));
        failures += arrived && verdict.outcome == demo::Outcome::intact ? 0 : 1;
        peer_lost = link_closed();
    }

    // Goodbye: the device ends its sending direction, then this one, and
    // the device program ends.
    send_message(demo::kByeId, std::vector<uint8_t>(demo::kByeSize, 0));
    link_wait_closed(15000);
    link_shutdown();
    int peer_exit = -1;
    const bool peer_ended = os_process_wait(peer, 15000, &peer_exit) == OS_WAIT_SIGNALED;
    if (!peer_ended) {
        os_process_kill(peer);
        os_process_wait(peer, 5000, nullptr);
    }
    os_process_release(peer);

    const size_t total = 2 * o.sizes.size();
    const link_counters counts = link_counts();
    std::printf("wire: %llu bytes sent, %llu received; unexpected deliveries %llu, repeated %llu\n",
                static_cast<unsigned long long>(counts.bytes_sent),
                static_cast<unsigned long long>(counts.bytes_received),
                static_cast<unsigned long long>(_inbox.unexpected()), static_cast<unsigned long long>(_inbox.repeats()));
    if (!peer_ended)
        std::printf("device peer did not end; stopped\n");
    else if (peer_exit != 0)
        std::printf("device peer ended with %d\n", peer_exit);
    if (peer_lost)
        std::printf("device peer went away during the demo\n");
    const bool intact = failures == 0 && peer_ended && peer_exit == 0 && !peer_lost && _inbox.unexpected() == 0;
    if (intact)
        std::printf("all %zu messages intact\n", total);
    else
        std::printf("FAILED: %zu of %zu messages lost or altered\n", failures, total);
    std::fflush(stdout);
    return intact ? 0 : 1;
}
