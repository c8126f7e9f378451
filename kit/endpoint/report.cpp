/*
 * Formats what a verb reports as text or JSON lines and shares the terminal between those lines
 * and a progress display. The public calls that print take the mutex, except that error() goes
 * through notice() and finish() through several of them. write_line and the _locked helpers expect
 * the mutex to be held already. It is not recursive, so a public call must not be made while
 * holding it. Stray bytes pile up in stray_pending_ until the one-second limit or finish() lets
 * them out.
 */
#include "endpoint/report.h"

#include <cstdlib>

namespace orvex::tool {

reporter::reporter(const common_options& o, bool stdout_is_link)
    : out_(stdout_is_link ? stderr : stdout), json_(o.json), quiet_(o.quiet), verbose_(o.verbose),
      show_progress_(!o.json && !o.quiet && stderr_is_terminal())
{
}

void reporter::write_line(const std::string& line)
{
    // Remembered before the erase below resets the flag.
    const bool redraw = progress_shown_;
    if (progress_shown_) {
        std::fputs("\r\033[K", stderr);
        progress_shown_ = false;
    }
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    // The progress line comes back at once below the new line, instead of
    // blinking out until its next update.
    if (redraw) {
        // The stored text starts with its own return-and-erase sequence, so it can be printed as
        // it is.
        std::fputs(progress_text_.c_str(), stderr);
        std::fflush(stderr);
        progress_shown_ = true;
    }
}

// Measured times and rates carry six significant digits: the rest is
// noise of the clock and of binary fractions (20.493111000000003).
static nlohmann::json rounded(const nlohmann::json& value)
{
    // Integers are not floats here, so byte counts and exit codes keep every digit.
    if (value.is_number_float()) {
        char text[32];
        // 20.493111000000003 becomes "20.4931", and reading it back gives a double that dump()
        // prints just as short.
        std::snprintf(text, sizeof text, "%.6g", value.get<double>());
        return std::strtod(text, nullptr);
    }
    if (!value.is_structured())
        return value;
    nlohmann::json copy = value;
    for (auto& item : copy)
        item = rounded(item);
    return copy;
}

// The event's name first, then its fields.
static std::string json_line(const std::string& name, const nlohmann::json& fields)
{
    // The plain json type sorts its keys, which would put "bytes" before "event"; the ordered one
    // keeps them as inserted.
    nlohmann::ordered_json j;
    j["event"] = name;
    for (const auto& [key, value] : fields.items())
        j[key] = rounded(value);
    return j.dump();
}

static std::string text_of(const nlohmann::json& value)
{
    // dump() would put quotes around a string.
    return value.is_string() ? value.get<std::string>() : rounded(value).dump();
}

void reporter::event(const std::string& name, const nlohmann::json& fields)
{
    if (quiet_ && name != "error")
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    event_locked(name, fields);
}

void reporter::event_locked(const std::string& name, const nlohmann::json& fields)
{
    if (json_) {
        write_line(json_line(name, fields));
        return;
    }
    std::string line = name;
    // Fields come out in key order, not as the caller listed them: "sent" with seq 3 and bytes 10
    // gives "sent bytes=10 seq=3".
    for (const auto& [key, value] : fields.items())
        line += " " + key + "=" + text_of(value);
    write_line(line);
}

void reporter::summary(const nlohmann::json& fields, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (json_) {
        write_line(json_line("summary", fields));
    } else {
        write_line(text);
    }
}

void reporter::stray(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stray_pending_ += bytes;
    const auto now = std::chrono::steady_clock::now();
    // After a report at 0 s, 3 bytes at 0.4 s and 4 at 0.9 s only add up; 2 more at 1.2 s report
    // bytes=9.
    if (now - stray_said_ < std::chrono::seconds(1))
        return;
    stray_said_ = now;
    say_stray_locked();
}

void reporter::say_stray_locked()
{
    if (stray_pending_ == 0)
        return;
    if (!quiet_)
        event_locked("stray", {{"bytes", stray_pending_}});
    // Cleared with -q too, where the count is dropped unsaid.
    stray_pending_ = 0;
}

int reporter::finish(const nlohmann::json& fields, const std::string& text, const verb_end& end)
{
    {
        // The block releases the mutex before summary() and error(), which lock it themselves.
        std::lock_guard<std::mutex> lock(mutex_);
        say_stray_locked();
    }
    if (!fields.is_null())
        summary(fields, text);
    // A nonzero code without a reason prints nothing but is still returned.
    if (end.code != 0 && !end.why.empty())
        error(end.why, end.code);
    return end.code;
}

void reporter::error(const std::string& message, int code)
{
    notice(message, "error", {{"message", message}, {"code", code}});
}

void reporter::notice(const std::string& message, const std::string& name, const nlohmann::json& fields)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_shown_) {
        std::fputs("\r\033[K", stderr);
        // With the flag cleared, write_line below does not redraw; the progress line returns at
        // its next update.
        progress_shown_ = false;
    }
    std::fprintf(stderr, "orvex: %s\n", message.c_str());
    std::fflush(stderr);
    if (json_)
        write_line(json_line(name, fields));
}

void reporter::note(const std::string& message)
{
    if (!verbose_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "%s\n", message.c_str());
}

void reporter::progress(std::uint64_t done, std::uint64_t total)
{
    if (!show_progress_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The last update (done equal to total) passes even within 200 ms of the one before.
    if (done < total && now - progress_last_ < std::chrono::milliseconds(200))
        return;
    progress_last_ = now;
    // The clock runs from the reporter's construction, so the rate is an average since then:
    // 4,000,000 of 10,000,000 bytes after 2 s shows 2.000 MB/s and 3 s left.
    const double seconds = std::chrono::duration<double>(now - progress_start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "\r\033[K%llu of %llu bytes acknowledged  %.3f MB/s  %.0f s left",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), rate / 1e6, left);
    progress_text_ = text;
    std::fputs(text, stderr);
    std::fflush(stderr);
    progress_shown_ = true;
}

void reporter::end_progress()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progress_shown_ = false;
    }
}

} // namespace orvex::tool
