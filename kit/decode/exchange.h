// The exchange behind the session frames a capture shows: packets sent
// again, messages completed, and the round trip from each data packet to
// its acknowledgement.
#ifndef ORVEX_KIT_DECODE_EXCHANGE_H
#define ORVEX_KIT_DECODE_EXCHANGE_H

#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "decode/decoder.h"

namespace orvex::capture {

// A 6-byte device address as one number, for keys.
inline std::uint64_t address_key(const std::uint8_t* a)
{
    std::uint64_t k = 0;
    for (int i = 5; i >= 0; --i)
        k = k << 8 | a[i];
    return k;
}

class exchange_tracker {
public:
    // Takes a good session frame in capture order: marks a resend, fills in
    // an acknowledgement's round trip, and counts into `summary`. A message
    // is completed when the other side has acknowledged every packet of it
    // (sending them all is not enough: the peer may never have had them).
    void account(frame_record& r, decode_summary& summary);

private:
    struct task_progress {
        unsigned count = 0;
        std::set<unsigned> packets;
        std::set<unsigned> acknowledged;
        bool complete = false;
    };
    using task_key = std::tuple<int, std::uint64_t, unsigned>;                 // dir, address, task
    using packet_key = std::tuple<int, std::uint64_t, unsigned, unsigned>;     // ... and packet
    std::map<task_key, task_progress> tasks_;
    std::map<packet_key, std::uint64_t> awaiting_ack_; // last time each data packet went out
};

} // namespace orvex::capture

#endif
