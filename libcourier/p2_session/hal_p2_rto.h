// The transmit time-out of fast recovery: it follows the round trip the
// link's acknowledgements show (smoothed round trip plus four deviations, as
// a TCP retransmission timer does), doubles on each expiry without progress,
// and stays between a floor and the configured time-out. Internal to
// libcourier; the transmit engine keeps one, under its transmit-queue lock.
#pragma once

#include <cstdint>

// Below this a time-out would expire under a busy host's own scheduling
// delays (tens of milliseconds on a loaded machine) and resend for nothing.
inline constexpr uint32_t kFastRecoveryFloorMs = 40;

class rto_estimator {
public:
    // A round trip measured on a packet sent once (a resent packet's
    // acknowledgement could answer either copy, and is not used).
    void sample(uint32_t rtt_ms)
    {
        if (!measured_) {
            srtt_ = rtt_ms;
            rttvar_ = rtt_ms / 2;
            measured_ = true;
        } else {
            const uint32_t deviation = srtt_ > rtt_ms ? srtt_ - rtt_ms : rtt_ms - srtt_;
            rttvar_ = (3 * rttvar_ + deviation) / 4;
            srtt_ = (7 * srtt_ + rtt_ms) / 8;
        }
    }
    // Progress resets the back-off; an expiry without progress doubles it.
    void progress() { backoff_ = 0; }
    void expired()
    {
        if (backoff_ < 16)
            ++backoff_;
    }
    // The time-out to wait now, never above `ceiling_ms` (the configured one).
    uint32_t timeout_ms(uint32_t ceiling_ms) const
    {
        if (!measured_)
            return ceiling_ms; // nothing known of this link yet
        uint64_t rto = static_cast<uint64_t>(srtt_) + 4ull * rttvar_;
        if (rto < kFastRecoveryFloorMs)
            rto = kFastRecoveryFloorMs;
        rto <<= backoff_;
        return rto < ceiling_ms ? static_cast<uint32_t>(rto) : ceiling_ms;
    }
    bool measured() const { return measured_; }

private:
    bool measured_ = false;
    uint32_t srtt_ = 0;
    uint32_t rttvar_ = 0;
    unsigned backoff_ = 0;
};
