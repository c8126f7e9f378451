// The link settings: parsing, checking and printing "rate=...,delay=...".
#include "link_emulator/link_emulator.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string_view>

namespace orvex::tool {

namespace {

// Shown for an unknown field; keep it in step with the chain of names in parse_link_settings.
constexpr const char* kFields = "rate, delay, jitter, loss, dup, flip, burst, burstp, seed";
// Also keeps the conversion to whole microseconds far from overflow: at most 3.6e9.
constexpr double kMaxSeconds = 3600.0;
// 16777216 bits. This may exceed a block; the emulator cuts the span to the block's own bits.
constexpr unsigned kMaxBurst = 1u << 24;

// Never returns, so callers can go on as if the value were good. The field comes first: "dup: loss
// + dup exceeds 1".
[[noreturn]] void fail(std::string_view field, const std::string& reason)
{
    throw std::invalid_argument(std::string(field) + ": " + reason);
}

std::string quoted(std::string_view v)
{
    return "'" + std::string(v) + "'";
}

template <typename Integer>
bool parse_integer(std::string_view text, Integer& value)
{
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    // "12x" stops before the end and is refused, as are a number too large for the type and, for
    // unsigned types, "-1".
    return ec == std::errc() && p == end && !text.empty();
}

// A decimal number as written by a person (no sign, no hex, no "inf").
bool parse_decimal(std::string_view text, double& value)
{
    // from_chars itself would take "-1" and "inf", so the first character is checked; ".5" passes.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.'))
        return false;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && p == end && std::isfinite(value);
}

double parse_probability(std::string_view field, std::string_view text)
{
    double v = 0;
    if (!parse_decimal(text, v) || v < 0 || v > 1)
        fail(field, quoted(text) + " is not a probability between 0 and 1");
    return v;
}

std::chrono::microseconds parse_time(std::string_view field, std::string_view text)
{
    // Only a bare "0" may go without a unit; "0.0" may not.
    if (text == "0")
        return std::chrono::microseconds(0);
    double scale = 0;
    std::string_view number = text;
    // "us" and "ms" also end in "s", so they are tested first; otherwise "15ms" would leave "15m"
    // as its number.
    if (text.ends_with("us")) {
        scale = 1e-6;
        number.remove_suffix(2);
    } else if (text.ends_with("ms")) {
        scale = 1e-3;
        number.remove_suffix(2);
    } else if (text.ends_with("s")) {
        scale = 1;
        number.remove_suffix(1);
    } else {
        fail(field, quoted(text) + " needs a unit: us, ms or s (for example 15ms)");
    }
    double v = 0;
    if (!parse_decimal(number, v))
        fail(field, quoted(text) + " is not a time (for example 15ms, 1.5s, 200us)");
    const double seconds = v * scale;
    // Checked before llround, whose result is unspecified for values out of range.
    if (seconds > kMaxSeconds)
        fail(field, quoted(text) + " is longer than an hour");
    // Rounds, because the scaled product can fall just under a whole number and truncation would
    // lose a microsecond. "0.4us" becomes 0.
    return std::chrono::microseconds(std::llround(seconds * 1e6));
}

std::string format_time(std::chrono::microseconds t)
{
    const long long us = t.count();
    if (us == 0)
        return "0";
    // Stays in whole numbers so that the text parses back exactly: 1500000 gives "1500ms", 1500
    // gives "1500us".
    if (us % 1000 == 0)
        return std::to_string(us / 1000) + "ms";
    return std::to_string(us) + "us";
}

// Shortest form that reads back as the same double.
std::string format_double(double v)
{
    char buf[64];
    const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no final zero, so the string is built from the range it returns.
    return ec == std::errc() ? std::string(buf, p) : std::to_string(v);
}

} // namespace

link_params parse_link_settings(const std::string& text)
{
    // Fields not given keep these defaults, so an empty text yields a link without faults or
    // limits.
    link_params p;
    std::set<std::string, std::less<>> seen;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Reached by a leading or doubled comma, as in "rate=1,,loss=0".
        if (item.empty())
            throw std::invalid_argument("link: empty field in " + quoted(text));
        const size_t eq = item.find('=');
        // Without "=" the whole item is the name, so "rate" alone fails below with "rate: has no
        // value (write rate=VALUE)".
        const std::string_view name = item.substr(0, eq);
        if (name.empty())
            throw std::invalid_argument("link: a field without a name in " + quoted(text));
        if (eq == std::string_view::npos || eq + 1 == item.size())
            fail(name, "has no value (write " + std::string(name) + "=VALUE)");
        const std::string_view value = item.substr(eq + 1);
        if (!seen.insert(std::string(name)).second)
            fail(name, "given twice");

        if (name == "rate") {
            if (!parse_integer(value, p.rate))
                fail(name, quoted(value) + " is not a whole number of bytes per second (0: unlimited)");
        } else if (name == "delay") {
            p.delay = parse_time(name, value);
        } else if (name == "jitter") {
            p.jitter = parse_time(name, value);
        } else if (name == "loss") {
            p.loss = parse_probability(name, value);
        } else if (name == "dup") {
            p.dup = parse_probability(name, value);
        } else if (name == "flip") {
            p.flip = parse_probability(name, value);
        } else if (name == "burst") {
            // Since burst=0 is refused here, a zero after the loop means that the field was not
            // given.
            if (!parse_integer(value, p.burst) || p.burst == 0 || p.burst > kMaxBurst)
                fail(name, quoted(value) + " is not a burst length in bits (1 to " + std::to_string(kMaxBurst) + ")");
        } else if (name == "burstp") {
            p.burstp = parse_probability(name, value);
        } else if (name == "seed") {
            if (!parse_integer(value, p.seed))
                fail(name, quoted(value) + " is not an unsigned 64-bit number");
        } else {
            fail(name, std::string("unknown field (known: ") + kFields + ")");
        }
    }

    // Rules between fields wait until the loop is done, because fields may come in any order. A
    // jitter above the delay would reach below zero, where the emulator clamps, and the delay
    // would no longer be uniform.
    if (p.jitter > p.delay)
        fail("jitter", format_time(p.jitter) + " exceeds the delay " + format_time(p.delay));
    // The emulator decides both with one draw, lost below `loss` and duplicated from there up to
    // loss + dup. With 0.7 and 0.5, only 0.3 would remain for duplicates.
    if (p.loss + p.dup > 1)
        fail("dup", "loss + dup exceeds 1");
    // Asks whether the field was given, not whether it is positive: burst=16,burstp=0 is valid,
    // and format_link_settings can print it.
    if (p.burst > 0 && !seen.contains("burstp"))
        fail("burst", "needs burstp=P, the probability of a burst in a block");
    if (p.burstp > 0 && p.burst == 0)
        fail("burstp", "needs burst=N, the longest burst in bits");
    return p;
}

std::string format_link_settings(const link_params& p)
{
    std::string s = "rate=" + std::to_string(p.rate) + ",delay=" + format_time(p.delay) +
                    ",jitter=" + format_time(p.jitter) + ",loss=" + format_double(p.loss) +
                    ",dup=" + format_double(p.dup) + ",flip=" + format_double(p.flip);
    // Left out when zero, as the parser refuses burst=0.
    if (p.burst > 0)
        s += ",burst=" + std::to_string(p.burst) + ",burstp=" + format_double(p.burstp);
    return s + ",seed=" + std::to_string(p.seed);
}

std::string format_link_stats(const link_stats& s)
{
    const auto one = [](const char* name, const link_direction_stats& d) {
        // Six counters of at most 20 digits and the fixed words fit in this with room to spare.
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s %llu blocks (%llu bytes), %llu lost, %llu duplicated, %llu bits flipped (%llu bursts)", name,
                      static_cast<unsigned long long>(d.blocks), static_cast<unsigned long long>(d.bytes),
                      static_cast<unsigned long long>(d.lost), static_cast<unsigned long long>(d.duplicated),
                      static_cast<unsigned long long>(d.bits_flipped), static_cast<unsigned long long>(d.bursts));
        return std::string(line);
    };
    return one("out:", s.outbound) + "; " + one("in:", s.inbound);
}

} // namespace orvex::tool
