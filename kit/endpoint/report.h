// What a verb tells its user: one line per event (or one JSON object per
// line with --json) on the results stream, diagnostics on stderr, and a
// progress line on stderr only when stderr is a terminal.
#ifndef ORVEX_KIT_ENDPOINT_REPORT_H
#define ORVEX_KIT_ENDPOINT_REPORT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "endpoint/options.h"

namespace orvex::tool {

// How a verb ends: its exit code, and for a failure the line that says why.
struct verb_end {
    int code = 0;
    std::string why;
};

class reporter {
public:
    // Results go to stdout, or to stderr when stdout carries the link.
    reporter(const common_options& o, bool stdout_is_link);

    // An event: "sent", "delivered", "received", "stray", "error",
    // "summary". In text form: the event, then key=value for each field.
    // Per-message events are left out with -q.
    void event(const std::string& name, const nlohmann::json& fields);
    // The summary: JSON, or the given text line.
    void summary(const nlohmann::json& fields, const std::string& text);
    // Stray bytes (outside any frame: line noise, a lossy link's debris):
    // counted, and said as one "stray" event at most once a second, with
    // the bytes since the last; finish() says what is left.
    void stray(std::uint64_t bytes);
    // A failure that ends the verb: one line on stderr (and an "error"
    // event with --json).
    void error(const std::string& message, int code);
    // Every verb's last step: the summary (unless `fields` is null), then
    // the failure's line if `end` is one. Returns the exit code.
    int finish(const nlohmann::json& fields, const std::string& text, const verb_end& end);
    // Something the user must hear of that does not end the verb (a link
    // lost or back, a message failed with it): one line on stderr, even
    // with -q, and with --json the event on the results stream too.
    void notice(const std::string& message, const std::string& name, const nlohmann::json& fields);
    // A diagnostic line on stderr (-v only).
    void note(const std::string& message);

    // Progress of a transfer: done of total bytes. Shown only on a terminal
    // and not with --json; end_progress() clears the line.
    void progress(std::uint64_t done, std::uint64_t total);
    void end_progress();

    bool json() const { return json_; }
    bool quiet() const { return quiet_; }
    bool verbose() const { return verbose_; }

private:
    void write_line(const std::string& line);
    void event_locked(const std::string& name, const nlohmann::json& fields);
    void say_stray_locked();

    std::mutex mutex_;
    std::FILE* out_;
    bool json_;
    bool quiet_;
    bool verbose_;
    bool show_progress_;
    bool progress_shown_ = false;
    std::string progress_text_;
    std::uint64_t stray_pending_ = 0; // under mutex_
    std::chrono::steady_clock::time_point stray_said_{};
    std::chrono::steady_clock::time_point progress_start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point progress_last_{};
};

// Calls `f` once, on a thread of its own, when the user interrupts the
// program (Ctrl-C; SIGINT or SIGTERM on POSIX, a console control event on
// Windows); `f` ends the program. Per platform, console_*.cpp.
void on_interrupt(void (*f)());
// Whether stderr is a terminal (console_*.cpp per platform).
bool stderr_is_terminal();
// CPU time of this process, and of its children that have ended (negative
// where the platform does not tell), in seconds.
double process_cpu_seconds();
double children_cpu_seconds();
// Sets the standard streams to binary, where the platform distinguishes.
void set_binary_stdio();
// Runs `f` with the C library's standard output going to stderr (`show`)
// or nowhere: the stack prints a line of its own there while it registers,
// stdout carries only results (or the link, or data), and the line is
// worth seeing only when asked for (-v).
void with_stdout_aside(void (*f)(void*), void* ctx, bool show);

} // namespace orvex::tool

#endif
