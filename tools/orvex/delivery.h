// What the stack's data callback hands the host, read as the host API
// gives it: a whole message, a run of a streamed one, a one-packet message
// or stray bytes.
#ifndef ORVEX_TOOL_DELIVERY_H
#define ORVEX_TOOL_DELIVERY_H

#include <cstddef>
#include <cstdint>

namespace orvex::tool {

enum class delivery_kind {
    whole,      // a reassembled message
    run,        // a run of a streamed message (total says how long it is)
    one_packet, // a message of one packet
    stray,      // bytes outside any frame
};
const char* kind_name(delivery_kind k);

// One call of the stack's data callback. `data` is valid during the call only.
struct delivery {
    std::uint64_t tag = 0;
    unsigned id = 0;
    delivery_kind kind = delivery_kind::stray;
    std::uint32_t total = 0; // the whole message's length
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Reads the data callback's arguments as the host API gives them.
delivery classify(std::uint64_t tag, const void* buf, unsigned int nbytes, std::uintptr_t dwData);

} // namespace orvex::tool

#endif
