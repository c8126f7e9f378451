/*
 * Both ends of a soak run can compute the same plan from a seed, because sizes and contents come
 * from deterministic streams rather than being exchanged. An inbox rebuilds the planned messages
 * once to index their digests, then counts arrivals against that index as deliveries come in. Its
 * mutex guards the assembler, the counters and the arrival records, so deliveries, waits and
 * queries may come from different threads. Afterwards judge() combines a copy of those records
 * with the sender's results, index by index.
 */
#include "soak_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <set>
#include <stdexcept>

namespace soak {

namespace {

std::uint64_t splitmix64(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A stream of its own for each (seed, direction, purpose, index).
std::uint64_t stream_state(std::uint64_t seed, direction d, std::uint64_t purpose, std::uint64_t index)
{
    std::uint64_t s = seed;
    std::uint64_t state = splitmix64(s);
    // The + 1 here and on the index keeps direction 0 and index 0 from multiplying to zero and
    // leaving the state unmixed. Purposes in use are 1 for sizes, 2 for message bytes and 3 for
    // the link seed; a new use needs a new number to get its own stream.
    state ^= (static_cast<std::uint64_t>(d) + 1) * 0xD1B54A32D192ED03ull;
    state ^= purpose * 0x8CB92BA72F3D8DD7ull;
    state ^= (index + 1) * 0xABC98388FB8FAC03ull;
    return splitmix64(state);
}

} // namespace

std::vector<std::uint32_t> plan_sizes(std::uint64_t seed, direction d, std::uint64_t byte_budget)
{
    static const std::uint32_t kEdges[] = {1, kPacketSize, kPacketSize + 1, 4 * kPacketSize, 4 * kPacketSize + 1,
                                           kLargestMessage};
    std::vector<std::uint32_t> sizes;
    std::uint64_t total = 0;
    const auto fits = [&](std::uint32_t size) {
        return sizes.size() < kMaxMessages && total + size <= byte_budget;
    };
    // A small budget cuts the edges short: with 10000 the first four add up to 6146, and 4097 more
    // would exceed it, so four sizes are returned.
    for (std::uint32_t size : kEdges) {
        if (!fits(size))
            return sizes;
        sizes.push_back(size);
        total += size;
    }
    std::uint64_t state = stream_state(seed, d, 1, 0);
    const double log_largest = std::log(static_cast<double>(kLargestMessage));
    for (;;) {
        // The top 53 bits fill a double's precision exactly, giving a value in [0, 1).
        const double unit = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
        // A unit of 0.5 gives the square root of 204800, so 452 bytes. The clamp absorbs rounding
        // at the ends and keeps the size at least 1.
        const auto size = static_cast<std::uint32_t>(
            std::clamp(std::exp(unit * log_largest), 1.0, static_cast<double>(kLargestMessage)));
        // Planning ends at the first draw that does not fit, even if a smaller one would.
        if (!fits(size))
            return sizes;
        sizes.push_back(size);
        total += size;
    }
}

std::vector<std::uint8_t> message_bytes(std::uint64_t seed, direction d, std::size_t index, std::uint32_t size)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint64_t state = stream_state(seed, d, 2, index);
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        const std::uint64_t word = splitmix64(state);
        // The last word may be used in part: 13 bytes take 8 from the first word and 5 from the
        // second. Shifting out the low byte first makes the result independent of the host's byte
        // order.
        const std::size_t n = std::min<std::size_t>(8, bytes.size() - at);
        for (std::size_t i = 0; i < n; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    return bytes;
}

digest sha256(const std::uint8_t* data, std::size_t n)
{
    digest md{};
    unsigned int length = 0;
    if (EVP_Digest(data, n, md.data(), &length, EVP_sha256(), nullptr) != 1 || length != md.size())
        throw std::runtime_error("SHA-256 failed");
    return md;
}

std::uint64_t link_seed(std::uint64_t seed, direction d) { return stream_state(seed, d, 3, 0); }

// sizes_ is declared before arrivals_, so it is already filled when arrivals_ takes its length;
// the parameter has been moved from by then.
inbox::inbox(std::uint64_t seed, direction d, std::vector<std::uint32_t> sizes, unsigned ids)
    : sizes_(std::move(sizes)), ids_(ids), arrivals_(sizes_.size())
{
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
        const std::vector<std::uint8_t> bytes = message_bytes(seed, d, i, sizes_[i]);
        by_digest_.emplace(sha256(bytes.data(), bytes.size()), i);
    }
}

void inbox::deliver(const orvex::tool::delivery& d)
{
    using orvex::tool::delivery_kind;
    std::lock_guard<std::mutex> lock(mutex_);
    if (d.kind == delivery_kind::stray) {
        stray_bytes_ += d.size;
        return;
    }
    // Tested before the range check, which would otherwise count the end notice as unexpected for
    // any ids up to kMaxIds.
    if (d.id == kEndId)
        return;
    if (d.id == 0 || d.id > ids_) {
        ++unexpected_;
        return;
    }
    std::vector<std::uint8_t> whole;
    if (assembler_.add(d, whole))
        complete(d.id, whole);
}

void inbox::drop_partial()
{
    std::lock_guard<std::mutex> lock(mutex_);
    assembler_.drop_partial();
}

// Under the lock. Of the planned messages with this id and digest (more
// than one only for equal short ones), the first not yet arrived.
void inbox::complete(unsigned id, const std::vector<std::uint8_t>& bytes)
{
    const auto [first, last] = by_digest_.equal_range(sha256(bytes.data(), bytes.size()));
    std::size_t match = sizes_.size();
    for (auto it = first; it != last; ++it) {
        const std::size_t i = it->second;
        if (id_of(i, ids_) != id || sizes_[i] != bytes.size())
            continue;
        // Equal keys stay in insertion order, so candidates come in plan order. If messages 0 and
        // 3 are equal and ids is 3, both have id 1: the first delivery counts for 0, the second
        // for 3, and a third for 0 again, as a duplicate.
        if (match == sizes_.size() || (arrivals_[match].intact > 0 && arrivals_[i].intact == 0))
            match = i;
    }
    if (match < sizes_.size()) {
        ++arrivals_[match].intact;
        changed_.notify_all();
        return;
    }
    ++corrupted_;
    if (first_corruption_.empty()) {
        char text[160];
        std::snprintf(text, sizeof text, "id %u: %zu bytes that match no message planned with that id", id,
                      bytes.size());
        first_corruption_ = text;
    }
}

bool inbox::wait_intact(std::size_t index, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases the mutex, so deliveries can proceed meanwhile. An index outside the plan
    // waits out the limit and yields false.
    return changed_.wait_for(lock, limit, [&] { return index < arrivals_.size() && arrivals_[index].intact > 0; });
}

std::vector<arrival> inbox::arrivals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

std::uint64_t inbox::stray_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stray_bytes_;
}

std::uint64_t inbox::unexpected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unexpected_;
}

std::uint64_t inbox::corrupted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return corrupted_;
}

std::string inbox::first_corruption() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return first_corruption_;
}

verdict judge(const std::vector<std::uint32_t>& sizes, unsigned ids, const std::vector<int>& sends,
              const std::vector<arrival>& arrivals, std::uint64_t corrupted)
{
    verdict v;
    v.planned = sizes.size();
    v.corrupted = corrupted;
    std::set<unsigned> ids_sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Lists shorter than the plan read as not sent and not arrived.
        const int sent = i < sends.size() ? sends[i] : not_sent;
        const arrival a = i < arrivals.size() ? arrivals[i] : arrival{};
        if (sent != not_sent) {
            ++v.sent;
            v.bytes_sent += sizes[i];
            // insert() reports false for an id already present: five sent messages over 3 ids use
            // 1, 2, 3, 1, 2 and give two repeats.
            v.id_repeats += ids_sent.insert(id_of(i, ids)).second ? 0 : 1;
        }
        v.reported_delivered += sent == reported_delivered ? 1 : 0;
        v.reported_failed += sent == reported_failed ? 1 : 0;
        v.failed_with_restart += sent == failed_with_restart ? 1 : 0;
        v.delivered += a.intact > 0 ? 1 : 0;
        // Only the extra copies count, so three intact arrivals add two duplicates, while a longer
        // message's index is listed once.
        if (a.intact > 1) {
            if (sizes[i] <= kPacketSize)
                v.one_packet_duplicates += a.intact - 1;
            else {
                v.multi_packet_duplicates += a.intact - 1;
                v.multi_packet_duplicate_indices.push_back(i);
            }
        }
        // A message reported failed that never arrived is not a loss; if it did arrive, it still
        // counts as delivered.
        if (sent == reported_delivered && a.intact == 0) {
            ++v.lost_reported_delivered;
            v.lost_indices.push_back(i);
        }
        v.arrived_unsent += sent == not_sent && a.intact > 0 ? 1 : 0;
    }
    return v;
}

} // namespace soak
