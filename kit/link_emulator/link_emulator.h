// The link emulator: a transport decorator that makes a fast, clean link
// behave like a slow, faulty one, in each direction on its own. What is
// written travels the outbound direction before it reaches the inner
// transport; what the inner transport reads travels the inbound direction
// before read() hands it on. Each direction serialises blocks at the rate,
// delays them by the one-way delay with jitter (a block never overtakes an
// earlier one), loses or duplicates whole blocks and flips bits, every
// decision drawn from a stream derived from the seed: the same seed gives
// the same faults for the same sequence of blocks. The fate of block n of a
// direction depends only on the seed, the direction, n and the block's
// length, so a run whose blocks differ (a resend more or less) still meets
// the same faults at the same block numbers.
//
// A block is what one write() was given (outbound), or what one read() of
// the inner transport returned (inbound). A lost block still occupies the
// link for its serialisation time; a duplicate occupies it twice, and each
// copy gets its own flips. Bit flips and bursts may hit any byte of a
// block, frame headers included.
//
// Spec syntax, fields separated by commas, each at most once:
//   rate=N      bytes per second; 0 (the default) is unlimited
//   delay=T     one-way delay (units us, ms or s: 15ms, 1.5s; 0 alone)
//   jitter=T    the delay varies uniformly within delay-jitter .. delay+jitter
//   loss=P      probability that a block is lost
//   dup=P       probability that a block arrives twice (loss + dup <= 1)
//   flip=P      probability that any one bit is flipped
//   burst=N     a burst flips bits within a span of 1..N bits of one block
//               (its first and last bit, each bit between with chance 1/2)
//   burstp=P    probability that a block carries one burst (needs burst)
//   seed=N      unsigned 64-bit; the default is 0
// for example rate=92160,delay=15ms,jitter=2ms,loss=0.05,dup=0.01,
// flip=1e-5,burst=16,burstp=0.01,seed=7: 5 % of blocks lost, 1 % twice,
// single flips and one burst of at most 16 bits in 1 % of the blocks.
#ifndef ORVEX_KIT_LINK_EMULATOR_LINK_EMULATOR_H
#define ORVEX_KIT_LINK_EMULATOR_LINK_EMULATOR_H

#include <chrono>
#include <cstdint>
#include <string>

#include "transport/transport.h"

namespace orvex::tool {

struct link_params {
    std::uint64_t rate = 0; // bytes per second, 0 = unlimited
    std::chrono::microseconds delay{0};
    std::chrono::microseconds jitter{0};
    double loss = 0;
    double dup = 0;
    double flip = 0;        // per bit
    unsigned burst = 0;     // longest burst, in bits
    double burstp = 0;      // per block
    std::uint64_t seed = 0;
};

// Parses settings of the form above. Throws std::invalid_argument with a
// one-line reason that starts with the field's name.
link_params parse_link_settings(const std::string& text);

// The settings text that parses back into `p`, every field spelled out (for printing
// the seed and the faults a run used, so that it can be replayed).
std::string format_link_settings(const link_params& p);

// What one direction did, counted since the emulator was made.
struct link_direction_stats {
    std::uint64_t blocks = 0;      // blocks that entered the direction
    std::uint64_t bytes = 0;       // their bytes
    std::uint64_t lost = 0;        // blocks dropped
    std::uint64_t duplicated = 0;  // blocks delivered twice
    std::uint64_t bits_flipped = 0;
    std::uint64_t bursts = 0;
};

struct link_stats {
    link_direction_stats outbound; // written, towards the inner transport
    link_direction_stats inbound;  // read from the inner transport
};

// One line, for a soak or a tool to print.
std::string format_link_stats(const link_stats& s);

// The decorator. Writes block for the serialisation time of the block (a
// slow link holds its writer), never for the delay. close() drops what is
// still in flight, stops the emulator's threads, closes the inner transport
// and releases a blocked read.
class link_emulator : public transport {
public:
    virtual link_stats stats() const = 0;
    virtual const link_params& params() const = 0;
};

transport_ptr make_link_emulator(transport_ptr inner, const link_params& params);

// The emulator behind `t`, or null when `t` is not one.
link_emulator* as_link_emulator(transport* t);

} // namespace orvex::tool

#endif
