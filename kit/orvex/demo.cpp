// orvex demo: a host and a simulated device in two processes, connected by
// a stream (a socket pair on POSIX, a pipe pair on Windows). Each message
// of the demo goes host -> device, checked there, then device -> host,
// checked here, byte for byte, one table row per message. The device is
// this program again, started with the hidden verb demo-device.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orvex/demo_scenario.h"
#include "transport/address.h"
#include "transport/inherited.h"
#include "os_process.h"
#include "endpoint/report.h"
#include "orvex/verbs.h"

namespace orvex::tool {

namespace {

using clock_type = std::chrono::steady_clock;

struct demo_options {
    common_options common;
    std::vector<std::uint32_t> sizes = demo::kDefaultSizes;
    std::string sizes_text;
    long alter_sent = -1;
    long alter_reply = -1;
    double timeout_s = 60;
};

struct device_options {
    common_options common;
    std::string address;
    std::vector<std::uint32_t> sizes = demo::kDefaultSizes;
    std::string sizes_text;
    long alter = -1;
};

demo::Inbox& inbox()
{
    // The stack's receive thread delivers into it until the process ends.
    static demo::Inbox& box = *new demo::Inbox;
    return box;
}

// Messages go to the inbox whole. Deliveries come on the stack's one
// receive thread, so the assembler needs no lock of its own.
void deliver_to_inbox(const delivery& d)
{
    static message_assembler assembler;
    std::vector<std::uint8_t> message;
    if (assembler.add(d, message))
        inbox().deliver(d.id, message.data(), message.size());
}

// The demo's own messages never wait for the stack's completion: the other
// end's answer is what the demo waits for, with its own time-out.
bool send_message(endpoint& ep, unsigned id, const std::vector<std::uint8_t>& bytes, const mac_address& local,
                  const mac_address& dest)
{
    return ep.send(id, bytes.data(), bytes.size(), local, dest, send_mode::no_wait) == 1;
}

// The options both ends share, as arguments for the device program.
std::vector<std::string> common_arguments(const common_options& o)
{
    std::vector<std::string> args;
    for (const setting& s : o.settings)
        args.insert(args.end(), {"--set", s.name + "=" + std::to_string(s.value)});
    if (o.trace)
        args.push_back("--trace=" + std::to_string(o.trace_level));
    return args;
}

// ---- the device side ----

int run_device(device_options& o)
{
    if (!o.sizes_text.empty())
        demo::parse_sizes(o.sizes_text, o.sizes);
    for (std::size_t i = 0; i < o.sizes.size(); ++i) {
        inbox().expect(demo::kHostDataId + static_cast<unsigned>(i), o.sizes[i]);
        inbox().expect(demo::kRequestId + static_cast<unsigned>(i), demo::kRequestSize);
    }
    inbox().expect(demo::kHelloId, demo::kHelloSize);
    inbox().expect(demo::kByeId, demo::kByeSize);
    endpoint& ep = endpoint::start(wrap_transport(open_transport(o.address, bound_reporter(parse_address(o.address))), o.common), o.common, deliver_to_inbox);
    const mac_address me = device_mac();
    const mac_address host = host_mac();

    bool ok = true;
    bool goodbye = false;
    while (!goodbye) {
        unsigned id = 0;
        std::vector<std::uint8_t> bytes;
        if (!inbox().take_any(200, id, bytes)) {
            if (ep.ended())
                break;
            continue;
        }
        if (id == demo::kByeId) {
            goodbye = true;
        } else if (id == demo::kHelloId) {
            ok = send_message(ep, demo::kReadyId, std::vector<std::uint8_t>(demo::kReadySize, 0), me, host) && ok;
        } else if (id >= demo::kRequestId && id < demo::kRequestId + o.sizes.size()) {
            demo::Request request{};
            if (!demo::decode(bytes, request) || request.index != id - demo::kRequestId ||
                request.size > kMaxMessageSize) {
                ok = false;
                continue;
            }
            std::vector<std::uint8_t> message =
                demo::message_bytes(demo::Direction::device_to_host, request.index, request.size);
            if (o.alter == static_cast<long>(request.index) && !message.empty())
                message[message.size() / 2] ^= 0x01;
            ok = send_message(ep, demo::kDeviceDataId + request.index, message, me, host) && ok;
        } else {
            const unsigned index = id - demo::kHostDataId;
            const demo::Verdict verdict = demo::check(demo::Direction::host_to_device, index, o.sizes[index], bytes);
            ok = verdict.outcome == demo::Outcome::intact && ok;
            ok = send_message(ep, demo::kVerdictId + index, demo::encode(verdict), me, host) && ok;
        }
    }
    // Goodbye: end this direction, then wait for the host to end its.
    ep.stop(std::chrono::seconds(10));
    // The link ended before the host said goodbye: the host went away.
    if (!goodbye)
        return EXIT_UNAVAILABLE;
    return ok ? EXIT_OK : EXIT_FAILED;
}

// ---- the host side ----

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

class demo_table {
public:
    explicit demo_table(reporter& report) : report_(report) {}

    void header()
    {
        if (!report_.json())
            std::printf("%10s    %-15s %13s %14s  %s\n", "size", "direction", "time", "throughput", "result");
    }

    void row(std::uint32_t size, const char* direction, double seconds, const char* result)
    {
        const double mb_per_s = seconds > 0 ? size / 1e6 / seconds : 0.0;
        if (report_.json()) {
            report_.event("delivered", {{"bytes", size}, {"direction", direction}, {"ms", seconds * 1e3},
                                        {"mb_per_s", mb_per_s}, {"result", result}});
            return;
        }
        std::printf("%10u B  %-15s %10.3f ms %9.4f MB/s  %s\n", size, direction, seconds * 1e3, mb_per_s, result);
        std::fflush(stdout);
    }

private:
    reporter& report_;
};

// The device program beside this one, ended in any case when this ends.
class device_process {
public:
    device_process(const demo_options& o, os_stream_t** stream)
    {
        // The settings go first: an option that takes all its values must
        // not stand right before the "--" that ends the options.
        std::vector<std::string> args = {"demo-device"};
        for (std::string& a : common_arguments(o.common))
            args.push_back(std::move(a));
        args.insert(args.end(), {"--sizes", demo::format_sizes(o.sizes), "--alter", std::to_string(o.alter_reply)});
        args.push_back("--"); // the stream argument follows, as the address
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        process_ = os_process_start_connected(program_file_name(), static_cast<int>(argv.size()), argv.data(), stream);
        if (process_ == nullptr)
            throw verb_error(std::string("cannot start ") + program_file_name() + " beside this program",
                                  EXIT_UNAVAILABLE);
    }

    // Waits for the device to end; stops it after the limit. Its exit code,
    // or -1 when it had to be stopped.
    int finish(std::uint32_t limit_ms)
    {
        int exit_code = -1;
        if (os_process_wait(process_, limit_ms, &exit_code) != OS_WAIT_SIGNALED) {
            os_process_kill(process_);
            os_process_wait(process_, 5000, nullptr);
            exit_code = -1;
        }
        os_process_release(process_);
        process_ = nullptr;
        return exit_code;
    }

    ~device_process()
    {
        if (process_ != nullptr)
            finish(0);
    }

private:
    os_process_t* process_ = nullptr;
};

std::uint32_t timeout_ms(const demo_options& o) { return static_cast<std::uint32_t>(o.timeout_s * 1000); }

// The rows of the host's messages: each sent, and the device's verdict on
// it. Returns the messages not intact; stops once the device has gone.
std::size_t host_to_device_rows(const demo_options& o, endpoint& ep, demo_table& table, bool& device_lost)
{
    std::size_t failures = 0;
    for (std::size_t i = 0; i < o.sizes.size() && !device_lost; ++i) {
        const unsigned index = static_cast<unsigned>(i);
        std::vector<std::uint8_t> message = demo::message_bytes(demo::Direction::host_to_device, index, o.sizes[i]);
        if (o.alter_sent == static_cast<long>(i) && !message.empty())
            message[message.size() / 2] ^= 0x01;
        const auto start = clock_type::now();
        std::vector<std::uint8_t> reply;
        demo::Verdict verdict{index, demo::Outcome::missing, 0, 0};
        const bool sent = send_message(ep, demo::kHostDataId + index, message, host_mac(), device_mac());
        const bool answered = sent && inbox().take(demo::kVerdictId + index, timeout_ms(o), reply) &&
                              demo::decode(reply, verdict) && verdict.index == index;
        if (!answered)
            verdict.outcome = demo::Outcome::missing;
        table.row(o.sizes[i], "host -> device", seconds_since(start),
                  answered ? demo::outcome_text(verdict.outcome) : sent ? "MISSING" : "REFUSED");
        failures += verdict.outcome == demo::Outcome::intact ? 0 : 1;
        device_lost = ep.ended().has_value();
    }
    return failures;
}

// The rows of the device's messages: each asked for, received and checked.
std::size_t device_to_host_rows(const demo_options& o, endpoint& ep, demo_table& table, bool& device_lost)
{
    std::size_t failures = 0;
    for (std::size_t i = 0; i < o.sizes.size() && !device_lost; ++i) {
        const unsigned index = static_cast<unsigned>(i);
        const auto start = clock_type::now();
        std::vector<std::uint8_t> message;
        const bool asked = send_message(ep, demo::kRequestId + index, demo::encode(demo::Request{index, o.sizes[i]}),
                                        host_mac(), device_mac());
        const bool arrived = asked && inbox().take(demo::kDeviceDataId + index, timeout_ms(o), message);
        const double seconds = seconds_since(start);
        const demo::Verdict verdict = demo::check(demo::Direction::device_to_host, index, o.sizes[i], message);
        table.row(o.sizes[i], "device -> host", seconds,
                  !asked ? "REFUSED" : !arrived ? "MISSING" : demo::outcome_text(verdict.outcome));
        failures += arrived && verdict.outcome == demo::Outcome::intact ? 0 : 1;
        device_lost = ep.ended().has_value();
    }

    return failures;
}

int run_demo(demo_options& o)
{
    if (!o.sizes_text.empty())
        demo::parse_sizes(o.sizes_text, o.sizes);
    reporter report(o.common, false);
    os_stream_t* stream = nullptr;
    device_process device(o, &stream);

    inbox().expect(demo::kReadyId, demo::kReadySize);
    for (std::size_t i = 0; i < o.sizes.size(); ++i) {
        inbox().expect(demo::kVerdictId + static_cast<unsigned>(i), demo::kVerdictSize);
        inbox().expect(demo::kDeviceDataId + static_cast<unsigned>(i), o.sizes[i]);
    }
    endpoint& ep = endpoint::start(wrap_transport(adopt_stream(stream, "the device program's stream"), o.common),
                                   o.common, deliver_to_inbox);
    const mac_address me = host_mac();
    const mac_address dev = device_mac();

    // The table starts once the device's stack answers, so that no row
    // counts its start-up.
    std::vector<std::uint8_t> ready;
    if (!send_message(ep, demo::kHelloId, std::vector<std::uint8_t>(demo::kHelloSize, 0), me, dev) ||
        !inbox().take(demo::kReadyId, timeout_ms(o), ready))
        return report.finish(nullptr, "", {EXIT_UNAVAILABLE, "the device program did not come up"});

    demo_table table(report);
    table.header();
    std::size_t failures = 0;
    bool device_lost = false;
    failures += host_to_device_rows(o, ep, table, device_lost);
    failures += device_to_host_rows(o, ep, table, device_lost);

    // Goodbye: the device ends its sending direction, then this one, and
    // the device program ends.
    send_message(ep, demo::kByeId, std::vector<std::uint8_t>(demo::kByeSize, 0), me, dev);
    ep.wait_ended(std::chrono::seconds(15));
    ep.stop(std::chrono::seconds(1));
    const int device_exit = device.finish(15000);

    const std::size_t total = 2 * o.sizes.size();
    const bool intact = failures == 0 && device_exit == 0 && !device_lost && inbox().unexpected() == 0;
    std::string text = "wire: " + std::to_string(ep.bytes_written()) + " bytes sent, " +
                       std::to_string(ep.bytes_read()) + " received; unexpected deliveries " +
                       std::to_string(inbox().unexpected()) + ", repeated " + std::to_string(inbox().repeats()) + "\n";
    if (device_exit < 0)
        text += "device program did not end; stopped\n";
    else if (device_exit != 0)
        text += "device program ended with " + std::to_string(device_exit) + "\n";
    if (device_lost)
        text += "device program went away during the demo\n";
    text += intact ? "all " + std::to_string(total) + " messages intact"
                   : "FAILED: " + std::to_string(failures) + " of " + std::to_string(total) +
                         " messages lost or altered";
    // The table says what failed: no line of its own.
    return report.finish({{"messages", total}, {"failures", failures}, {"device_exit", device_exit},
                          {"bytes_sent", ep.bytes_written()}, {"bytes_received", ep.bytes_read()}, {"intact", intact}},
                         text, {intact ? EXIT_OK : EXIT_FAILED, ""});
}

} // namespace

verb_entry add_demo_verb(CLI::App& app)
{
    auto o = std::make_shared<demo_options>();
    CLI::App* verb = app.add_subcommand(
        "demo", "a host and a simulated device in two processes: messages each way, checked byte for byte");
    verb->add_option("--sizes", o->sizes_text, "message sizes in bytes, each way (default 1,1024,4097,65536,1048576)")
        ->check(sizes_validator());
    verb->add_option("--alter-sent", o->alter_sent, "flip one byte of host message N after sending it")
        ->check(CLI::Range(0L, 254L));
    verb->add_option("--alter-reply", o->alter_reply, "have the device flip one byte of its message N")
        ->check(CLI::Range(0L, 254L));
    verb->add_option("--timeout", o->timeout_s, "longest wait for one message, seconds (default 60)")
        ->check(positive_seconds());
    add_common_options(*verb, o->common);
    return {verb, [o]() -> int { return run_demo(*o); }};
}

// The device side of the demo; started by the demo, not by people.
verb_entry add_demo_device_verb(CLI::App& app)
{
    auto o = std::make_shared<device_options>();
    CLI::App* verb = app.add_subcommand("demo-device", "the device side of the demo");
    verb->group(""); // hidden from the program's help
    add_address_option(*verb, o->address);
    verb->add_option("--sizes", o->sizes_text)->check(sizes_validator());
    verb->add_option("--alter", o->alter);
    add_common_options(*verb, o->common);
    return {verb, [o]() -> int { return run_device(*o); }};
}

const char* program_file_name() { return ORVEX_PROGRAM_FILE; }

} // namespace orvex::tool
