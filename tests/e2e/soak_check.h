// What the seeded soak sends and how it judges what arrives: the messages
// of each direction (sizes and bytes drawn from the seed, so both processes
// know them), their SHA-256 digests, a side's record of what it received,
// and the verdict on one direction from the sender's and the receiver's
// records together.
#ifndef ORVEX_SOAK_CHECK_H
#define ORVEX_SOAK_CHECK_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/delivery.h"

namespace soak {

enum class direction : unsigned { host_to_device = 0, device_to_host = 1 };

constexpr std::uint32_t kLargestMessage = 200 * 1024;
// A message of at most one packet (the stack's default packet size) is
// delivered again when the link repeats it; a longer one never is.
constexpr std::uint32_t kPacketSize = 1024;
// Message n of a direction is sent as id 1 + n mod `ids`: a few ids, so
// that each comes back while late copies of its last message may still be
// on the link. The end notice takes the last id the 13-bit field holds.
constexpr unsigned kEndId = 0x1FFF;
constexpr unsigned kDefaultIds = 3;
constexpr unsigned kMaxIds = kEndId - 1;
constexpr std::size_t kMaxMessages = 100000;

// Send results, one per planned message.
enum send_result : int { not_sent = -1, reported_failed = 0, reported_delivered = 1, failed_with_restart = 2 };

inline unsigned id_of(std::size_t index, unsigned ids) { return static_cast<unsigned>(1 + index % ids); }

// The sizes of one direction's messages: the packet and window edges first,
// then sizes log-uniform between 1 B and 200 KiB (so that about half are
// one-packet messages), as many as fit in `byte_budget`.
std::vector<std::uint32_t> plan_sizes(std::uint64_t seed, direction d, std::uint64_t byte_budget);

// The bytes of message `index` of direction `d`.
std::vector<std::uint8_t> message_bytes(std::uint64_t seed, direction d, std::size_t index, std::uint32_t size);

using digest = std::array<std::uint8_t, 32>;
digest sha256(const std::uint8_t* data, std::size_t n);

// A seed derived from the soak's seed, for one direction's link faults.
std::uint64_t link_seed(std::uint64_t seed, direction d);

// What arrived of one planned message: complete deliveries with its id,
// length and digest.
struct arrival {
    unsigned intact = 0;
};

// The receiving side's record of one direction: every delivery of the stack,
// joined into messages by tag, and matched by its id and digest to a
// planned message (ids repeat, the digests of messages longer than a few
// bytes do not). A delivery that matches none is corrupted.
class inbox {
public:
    inbox(std::uint64_t seed, direction d, std::vector<std::uint32_t> sizes, unsigned ids);

    // One call of the stack's data callback.
    void deliver(const orvex::tool::delivery& d);
    // The link was reset: the stack drops the messages it had begun, so a
    // later one with the same tag starts afresh here too.
    void drop_partial();

    // Whether message `index` has arrived intact; waits at most `limit`.
    bool wait_intact(std::size_t index, std::chrono::milliseconds limit);

    std::vector<arrival> arrivals() const;
    std::uint64_t stray_bytes() const;
    std::uint64_t unexpected() const; // deliveries of ids outside the plan
    std::uint64_t corrupted() const;  // deliveries that match no planned message
    // The first corrupted delivery, for the report ("" if none).
    std::string first_corruption() const;

private:
    void complete(unsigned id, const std::vector<std::uint8_t>& bytes);

    const std::vector<std::uint32_t> sizes_;
    const unsigned ids_;
    std::multimap<digest, std::size_t> by_digest_; // planned messages
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    orvex::tool::message_assembler assembler_;
    std::vector<arrival> arrivals_;
    std::uint64_t stray_bytes_ = 0;
    std::uint64_t unexpected_ = 0;
    std::uint64_t corrupted_ = 0;
    std::string first_corruption_;
};

struct verdict {
    std::size_t planned = 0;
    std::size_t sent = 0;
    std::size_t reported_delivered = 0;
    std::size_t reported_failed = 0;
    std::size_t failed_with_restart = 0; // failed by the reset of the link when the peer restarted: not a fault
    std::size_t id_repeats = 0;          // messages sent with an id an earlier one of the direction had
    std::size_t delivered = 0;  // arrived intact, at least once
    std::size_t corrupted = 0;  // deliveries that match no planned message
    std::size_t one_packet_duplicates = 0;
    std::size_t multi_packet_duplicates = 0;
    std::size_t lost_reported_delivered = 0; // the sender was told "delivered", nothing intact arrived
    std::size_t arrived_unsent = 0;          // arrived although never sent
    std::uint64_t bytes_sent = 0;
    std::vector<std::size_t> lost_indices; // of lost_reported_delivered
    std::vector<std::size_t> multi_packet_duplicate_indices;

    bool ok() const
    {
        return corrupted == 0 && multi_packet_duplicates == 0 && lost_reported_delivered == 0 && arrived_unsent == 0;
    }
};

verdict judge(const std::vector<std::uint32_t>& sizes, unsigned ids, const std::vector<int>& sends,
              const std::vector<arrival>& arrivals, std::uint64_t corrupted);

} // namespace soak

#endif
