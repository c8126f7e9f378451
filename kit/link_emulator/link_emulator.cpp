#include "link_emulator/link_emulator.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex::tool {

namespace {

using clock = std::chrono::steady_clock;

// A writer that comes back within this time of the link falling idle finds
// its block queued right behind the last one, as a transmitter's buffer
// would hold it: the scheduling delays of the writer's thread do not lower
// the rate. Longer gaps leave the link idle.
constexpr clock::duration kQueueSlack = std::chrono::milliseconds(10);

// Reads from the inner transport in pieces of at most this size.
constexpr std::size_t kReadChunk = 64 * 1024;

std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The decisions for one block: its own generator, seeded from the
// direction's stream and the block's number, so that a block's fate does
// not depend on the lengths of the blocks before it. Our own conversions
// keep the draws the same on every platform's standard library.
class block_random {
public:
    block_random(std::uint64_t direction_seed, std::uint64_t index)
    {
        std::uint64_t s = direction_seed ^ (index * 0xD1B54A32D192ED03ull);
        state_ = splitmix64(s);
    }
    std::uint64_t next() { return splitmix64(state_); }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform in (0, 1], for logarithms.
    double unit_open() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
    // Uniform in [0, n).
    std::uint64_t below(std::uint64_t n) { return static_cast<std::uint64_t>(unit() * static_cast<double>(n)) % n; }

private:
    std::uint64_t state_;
};

void flip_bit(std::vector<std::uint8_t>& bytes, std::uint64_t bit)
{
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}

struct block {
    std::vector<std::uint8_t> bytes;
    clock::time_point due;
    std::size_t taken = 0; // bytes already read (inbound)
};

// One direction of the link: its stream of decisions, when the link is free
// again, the blocks in flight in order of arrival, and what it did.
struct direction {
    std::uint64_t seed = 0;
    std::uint64_t index = 0;
    clock::time_point link_free = clock::time_point::min();
    clock::time_point last_due = clock::time_point::min();
    std::deque<block> in_flight;
    link_direction_stats stats;
};

class link_emulator_impl final : public link_emulator {
public:
    link_emulator_impl(transport_ptr inner, const link_params& params) : inner_(std::move(inner)), params_(params)
    {
        std::uint64_t s = params.seed;
        outbound_.seed = splitmix64(s);
        inbound_.seed = splitmix64(s);
        sender_ = std::thread([this] { send_loop(); });
        pump_ = std::thread([this] { pump_loop(); });
    }

    ~link_emulator_impl() override { close(); }

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        if (cap == 0)
            return 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (closed_)
                return 0;
            auto& q = inbound_.in_flight;
            if (!q.empty() && q.front().due <= clock::now()) {
                std::size_t n = 0;
                const auto now = clock::now();
                while (n < cap && !q.empty() && q.front().due <= now) {
                    block& b = q.front();
                    const std::size_t take = std::min(cap - n, b.bytes.size() - b.taken);
                    std::memcpy(buf + n, b.bytes.data() + b.taken, take);
                    n += take;
                    b.taken += take;
                    if (b.taken == b.bytes.size())
                        q.pop_front();
                }
                return n;
            }
            if (q.empty()) {
                if (!read_error_.empty())
                    throw transport_error(read_error_, read_error_kind_);
                if (inner_ended_)
                    return 0;
                changed_.wait(lock);
            } else {
                changed_.wait_until(lock, q.front().due);
            }
        }
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::unique_lock lock(mutex_);
        if (closed_)
            throw transport_error(address() + ": link closed", failure::io);
        if (!write_error_.empty())
            throw transport_error(write_error_, write_error_kind_);
        if (len == 0)
            return;
        const clock::time_point busy_until = pass(outbound_, data, len, clock::now());
        changed_.notify_all();
        // The writer is held while its block is on the wire, not for the delay.
        changed_.wait_until(lock, busy_until, [this] { return closed_; });
        if (closed_)
            throw transport_error(address() + ": link closed", failure::io);
    }

    void close() override
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            outbound_.in_flight.clear();
            inbound_.in_flight.clear();
        }
        changed_.notify_all();
        std::lock_guard lock(close_mutex_);
        if (inner_closed_)
            return;
        inner_closed_ = true;
        // Closing the inner transport releases the pump's read and any
        // write of the sender.
        inner_->close();
        if (sender_.joinable())
            sender_.join();
        if (pump_.joinable())
            pump_.join();
    }

    std::string address() const override { return inner_->address(); }

    link_stats stats() const override
    {
        std::lock_guard lock(mutex_);
        return link_stats{outbound_.stats, inbound_.stats};
    }

    const link_params& params() const override { return params_; }

private:
    // Puts one block through direction `d`, arriving at `now`: schedules its
    // copies (none if lost, two if duplicated) and returns when the link is
    // free again. Called with the lock held.
    clock::time_point pass(direction& d, const std::uint8_t* data, std::size_t len, clock::time_point now)
    {
        block_random random(d.seed, d.index++);
        ++d.stats.blocks;
        d.stats.bytes += len;

        const double fate = random.unit();
        const bool lost = fate < params_.loss;
        const bool duplicated = !lost && fate < params_.loss + params_.dup;
        d.stats.lost += lost ? 1 : 0;
        d.stats.duplicated += duplicated ? 1 : 0;

        // A lost block still occupied the link; a duplicate occupies it again.
        clock::time_point at = now <= d.link_free + kQueueSlack ? d.link_free : now;
        const int copies = lost ? 0 : duplicated ? 2 : 1;
        for (int i = 0; i < std::max(copies, 1); ++i) {
            at += serialisation(len);
            if (i < copies) {
                block b;
                b.bytes.assign(data, data + len);
                corrupt(d, random, b.bytes);
                b.due = std::max(at + one_way_delay(random), d.last_due);
                d.last_due = b.due;
                d.in_flight.push_back(std::move(b));
            }
        }
        d.link_free = at;
        return at;
    }

    clock::duration serialisation(std::size_t len) const
    {
        if (params_.rate == 0)
            return clock::duration::zero();
        const double seconds = static_cast<double>(len) / static_cast<double>(params_.rate);
        return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    }

    clock::duration one_way_delay(block_random& random) const
    {
        double us = static_cast<double>(params_.delay.count());
        if (params_.jitter.count() > 0)
            us += (random.unit() * 2 - 1) * static_cast<double>(params_.jitter.count());
        return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::micro>(std::max(us, 0.0)));
    }

    // Independent flips of single bits (the gaps between flips are
    // geometric, so the cost follows the flips, not the bits), then at most
    // one burst.
    void corrupt(direction& d, block_random& random, std::vector<std::uint8_t>& bytes) const
    {
        const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
        if (params_.flip >= 1) {
            for (auto& b : bytes)
                b = static_cast<std::uint8_t>(~b);
            d.stats.bits_flipped += bits;
        } else if (params_.flip > 0) {
            const double log_keep = std::log1p(-params_.flip);
            double bit = -1;
            for (;;) {
                bit += std::floor(std::log(random.unit_open()) / log_keep) + 1;
                if (bit >= static_cast<double>(bits))
                    break;
                flip_bit(bytes, static_cast<std::uint64_t>(bit));
                ++d.stats.bits_flipped;
            }
        }
        if (params_.burst > 0 && params_.burstp > 0 && random.unit() < params_.burstp) {
            const std::uint64_t span = std::min<std::uint64_t>(1 + random.below(params_.burst), bits);
            const std::uint64_t first = random.below(bits - span + 1);
            flip_bit(bytes, first);
            std::uint64_t flipped = 1;
            for (std::uint64_t i = 1; i + 1 < span; ++i) {
                if (random.next() & 1) {
                    flip_bit(bytes, first + i);
                    ++flipped;
                }
            }
            if (span > 1) {
                flip_bit(bytes, first + span - 1);
                ++flipped;
            }
            d.stats.bits_flipped += flipped;
            ++d.stats.bursts;
        }
    }

    // Hands each outbound block to the inner transport when it is due.
    void send_loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto& q = outbound_.in_flight;
            if (closed_)
                return;
            if (q.empty()) {
                changed_.wait(lock);
                continue;
            }
            if (q.front().due > clock::now()) {
                changed_.wait_until(lock, q.front().due);
                continue;
            }
            block b = std::move(q.front());
            q.pop_front();
            lock.unlock();
            std::string error;
            failure kind = failure::io;
            try {
                inner_->write(b.bytes.data(), b.bytes.size());
            } catch (const transport_error& e) {
                error = e.what();
                kind = e.kind();
            } catch (const std::exception& e) {
                error = address() + ": " + e.what();
            }
            lock.lock();
            if (!error.empty()) {
                write_error_ = error;
                write_error_kind_ = kind;
                q.clear();
                changed_.notify_all();
                return;
            }
        }
    }

    // Reads what the inner transport receives and puts it through the
    // inbound direction.
    void pump_loop()
    {
        std::vector<std::uint8_t> buf(kReadChunk);
        for (;;) {
            std::size_t n = 0;
            std::string error;
            failure kind = failure::io;
            try {
                n = inner_->read(buf.data(), buf.size());
            } catch (const transport_error& e) {
                error = e.what();
                kind = e.kind();
            } catch (const std::exception& e) {
                error = address() + ": " + e.what();
            }
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            if (!error.empty() || n == 0) {
                read_error_ = error;
                read_error_kind_ = kind;
                inner_ended_ = true;
                changed_.notify_all();
                return;
            }
            pass(inbound_, buf.data(), n, clock::now());
            changed_.notify_all();
        }
    }

    transport_ptr inner_;
    const link_params params_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    direction outbound_;
    direction inbound_;
    bool closed_ = false;
    bool inner_ended_ = false;
    std::string read_error_;
    failure read_error_kind_ = failure::io;
    std::string write_error_;
    failure write_error_kind_ = failure::io;

    std::mutex close_mutex_;
    bool inner_closed_ = false;
    std::thread sender_;
    std::thread pump_;
};

} // namespace

transport_ptr make_link_emulator(transport_ptr inner, const link_params& params)
{
    if (!inner)
        throw std::invalid_argument("link emulator: no transport to wrap");
    return std::make_unique<link_emulator_impl>(std::move(inner), params);
}

link_emulator* as_link_emulator(transport* t)
{
    return dynamic_cast<link_emulator*>(t);
}

} // namespace orvex::tool
