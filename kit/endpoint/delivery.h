// What the stack's data callback hands the host, read as the host API
// gives it: a whole message, a run of a streamed one, a one-packet message
// or stray bytes.
#ifndef ORVEX_KIT_ENDPOINT_DELIVERY_H
#define ORVEX_KIT_ENDPOINT_DELIVERY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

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

// Joins the runs of a streamed message; the other kinds are whole at once.
class message_assembler {
public:
    // True when `d` completes a message; its bytes are then in `complete`.
    bool add(const delivery& d, std::vector<std::uint8_t>& complete);
    // A message begun and not finished.
    struct cut_off {
        unsigned id;
        std::size_t bytes; // received of it
    };
    // Drops the messages begun (the link that carried them was reset) and
    // says which they were.
    std::vector<cut_off> drop_partial();

private:
    std::map<std::uint64_t, std::vector<std::uint8_t>> partial_;
};

} // namespace orvex::tool

#endif
