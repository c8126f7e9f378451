#include "orvex/demo_scenario.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace demo {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(const std::vector<uint8_t>& in, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
}

}  // namespace

std::vector<uint8_t> message_bytes(Direction d, unsigned index, size_t size)
{
    std::vector<uint8_t> bytes(size);
    // xorshift32, seeded so that no two messages of the demo share bytes.
    uint32_t x = 0x9E3779B9u ^ (d == Direction::host_to_device ? 0x0u : 0x5A5A5A5Au) ^ (index * 0x01000193u) ^
                 static_cast<uint32_t>(size * 2654435761u);
    if (x == 0)
        x = 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return bytes;
}

std::vector<uint8_t> encode(const Request& r)
{
    std::vector<uint8_t> out;
    put_u32(out, r.index);
    put_u32(out, r.size);
    return out;
}

std::vector<uint8_t> encode(const Verdict& v)
{
    std::vector<uint8_t> out;
    put_u32(out, v.index);
    put_u32(out, static_cast<uint32_t>(v.outcome));
    put_u32(out, v.received);
    put_u32(out, v.first_bad);
    return out;
}

bool decode(const std::vector<uint8_t>& bytes, Request& r)
{
    if (bytes.size() != kRequestSize)
        return false;
    r.index = get_u32(bytes, 0);
    r.size = get_u32(bytes, 4);
    return true;
}

bool decode(const std::vector<uint8_t>& bytes, Verdict& v)
{
    if (bytes.size() != kVerdictSize)
        return false;
    v.index = get_u32(bytes, 0);
    const uint32_t outcome = get_u32(bytes, 4);
    if (outcome > static_cast<uint32_t>(Outcome::missing))
        return false;
    v.outcome = static_cast<Outcome>(outcome);
    v.received = get_u32(bytes, 8);
    v.first_bad = get_u32(bytes, 12);
    return true;
}

Verdict check(Direction d, unsigned index, size_t expected_size, const std::vector<uint8_t>& got)
{
    Verdict v{static_cast<uint32_t>(index), Outcome::intact, static_cast<uint32_t>(got.size()), 0};
    if (got.size() != expected_size) {
        v.outcome = Outcome::wrong_size;
        return v;
    }
    const std::vector<uint8_t> expected = message_bytes(d, index, expected_size);
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), got.begin());
    if (mismatch.first != expected.end()) {
        v.outcome = Outcome::altered;
        v.first_bad = static_cast<uint32_t>(mismatch.first - expected.begin());
    }
    return v;
}

const char* outcome_text(Outcome o)
{
    switch (o) {
    case Outcome::intact:
        return "intact";
    case Outcome::altered:
        return "ALTERED";
    case Outcome::wrong_size:
        return "WRONG SIZE";
    case Outcome::missing:
        return "MISSING";
    }
    return "?";
}

bool parse_sizes(const std::string& text, std::vector<uint32_t>& sizes)
{
    sizes.clear();
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char* end = nullptr;
        const unsigned long long v = std::strtoull(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v == 0 || v > 0xFFFFFFFFull)
            return false;
        sizes.push_back(static_cast<uint32_t>(v));
        at = comma + 1;
    }
    return !sizes.empty() && sizes.size() <= kMaxMessages;
}

std::string format_sizes(const std::vector<uint32_t>& sizes)
{
    std::string text;
    for (uint32_t s : sizes)
        text += (text.empty() ? "" : ",") + std::to_string(s);
    return text;
}

void Inbox::expect(unsigned id, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Message& m = messages_[id];
    m = Message{};
    m.size = size;
    m.bytes.reserve(size);
}

void Inbox::deliver(unsigned id, const void* buf, size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = messages_.find(id);
    if (it == messages_.end()) {
        ++unexpected_;
        return;
    }
    Message& m = it->second;
    if (m.complete) {
        ++repeats_;
        return;
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    m.bytes.insert(m.bytes.end(), p, p + n);
    if (m.bytes.size() >= m.size) {
        m.complete = true;
        completion_order_.push_back(id);
        completed_.notify_all();
    }
}

bool Inbox::take(unsigned id, uint32_t timeout_ms, std::vector<uint8_t>& bytes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto it = messages_.find(id);
    if (it == messages_.end())
        return false;
    Message& m = it->second;
    if (!completed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m.complete; })) {
        bytes = m.bytes; // what did arrive, for the report
        return false;
    }
    bytes = std::move(m.bytes);
    m.taken = true;
    completion_order_.erase(std::remove(completion_order_.begin(), completion_order_.end(), id),
                            completion_order_.end());
    return true;
}

bool Inbox::take_any(uint32_t timeout_ms, unsigned& id, std::vector<uint8_t>& bytes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!completed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !completion_order_.empty(); }))
        return false;
    id = completion_order_.front();
    completion_order_.erase(completion_order_.begin());
    Message& m = messages_[id];
    bytes = std::move(m.bytes);
    m.taken = true;
    return true;
}

uint64_t Inbox::unexpected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unexpected_;
}

uint64_t Inbox::repeats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return repeats_;
}

}  // namespace demo
