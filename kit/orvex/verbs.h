// The verbs of the orvex program. Each adds its subcommand to the program
// and returns the function that runs it once the command line is parsed.
#ifndef ORVEX_KIT_ORVEX_VERBS_H
#define ORVEX_KIT_ORVEX_VERBS_H

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "endpoint/endpoint.h"
#include "endpoint/files.h"
#include "endpoint/report.h"
#include "endpoint/options.h"
#include "orvex_limits.h"

namespace orvex::tool {

using verb_run = std::function<int()>;
struct verb_entry {
    CLI::App* app;
    verb_run run;
};

verb_entry add_send_verb(CLI::App& app);
verb_entry add_listen_verb(CLI::App& app);
verb_entry add_sim_verb(CLI::App& app);
verb_entry add_demo_verb(CLI::App& app);
verb_entry add_demo_device_verb(CLI::App& app);
verb_entry add_bench_verb(CLI::App& app);
verb_entry add_decode_verb(CLI::App& app);

// The file name of this program, for starting a second one beside it.
const char* program_file_name();

// Opens the file an output option names ("-": standard output), or
// throws a usage error naming `option`: "-" when standard output is the
// link (address stdio), or a file that cannot be created.
std::FILE* open_output(const char* option, const std::string& path, bool stdout_is_link);

// Opens the file an input option names ("-": standard input) for reading,
// or throws a usage error naming `option` and the file: one that cannot be
// opened, a directory, or anything but a regular file or a pipe.
// Refuses, as a usage error naming it, an input that is a directory or
// neither a regular file nor a pipe.
void check_input(const char* option, const std::string& path);
std::FILE* open_input(const char* option, const std::string& path);

// Ends the program at once with `code` after a failure the verb cannot wait
// out (the stack may hold the main thread in a waiting send).
[[noreturn]] void end_program(int code);

// How a verb ends however it ends: its summary, then the failure's line.
// A verb names what it says once its tally exists; an interrupt, or a
// link that fails while the main thread is held in the stack, says it from
// another thread and ends the program (end_abruptly). The verb's own end
// claims the ending first (claim_ending), so that only one of them speaks.
using summary_fn = std::function<void(const verb_end& end)>;
void set_summary(summary_fn say);
// True for the first caller; a later one (the main thread after an
// interrupt has begun to speak) waits for the program to end.
bool claim_ending();
[[noreturn]] void end_abruptly(const verb_end& end);
// Ctrl-C (and SIGTERM, where there is one): the summary, "interrupted", 130.
void end_on_interrupt();

// The lines a verb says about its link with --reconnect: "link lost: WHY;
// opening ADDRESS again" and "link back: ADDRESS" (JSON: a "link" event
// with state lost or back).
endpoint::link_fn link_reporter(reporter& report, const std::string& address, double reconnect_s);

// Sends one message with waiting. With --reconnect, a message that the
// stack failed because the link was reset meanwhile is reported ("failed"
// with reason link-reset) and sent again once the link is back; `resends`
// counts those. Returns the last send's result: 0 when the message was
// not delivered for another reason, or the link did not come back.
int send_across_resets(endpoint& ep, reporter& report, unsigned id, const std::uint8_t* data, std::size_t n,
                       const mac_address& local, const mac_address& dest, std::size_t& resends);

// Message size limits: the transmit cache's.
constexpr std::uint32_t kMaxMessageSize = ORVEX_TX_CACHE_SIZE;
constexpr std::uint32_t kDefaultMessageSize = 65536;

// Options that send, sim and bench share for the sending side.
struct addressing {
    std::string local_text;
    std::string dest_text;
    mac_address local{};
    mac_address dest{};
};
// Seconds, more than zero.
CLI::Validator positive_seconds();
// A verb's --timeout as the bound of its wait for a peer (0: none).
std::chrono::milliseconds wait_for_peer(double timeout_s);
// A list of message sizes (--sizes A,B,...), each one the transmit cache holds.
CLI::Validator sizes_validator();

// The two ends' default device addresses (the demo's).
mac_address host_mac();
mac_address device_mac();

void add_addressing(CLI::App& verb, addressing& a, const mac_address& local, const mac_address& dest);
// The ADDRESS every link verb takes first, checked as it is parsed.
CLI::Option* add_address_option(CLI::App& verb, std::string& address);
// Fills the addresses from the texts given (after parsing).
void resolve_addressing(addressing& a);

} // namespace orvex::tool

#endif
