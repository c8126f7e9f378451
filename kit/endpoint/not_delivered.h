// Why a waiting send was not delivered, as far as the tool can tell: the
// host API says only that it was not, so the tool looks at what it can see
// around the send (what the peer sent meanwhile, the settings, what was
// delivered before) and names a likely cause only when one is likely.
#ifndef ORVEX_KIT_ENDPOINT_NOT_DELIVERED_H
#define ORVEX_KIT_ENDPOINT_NOT_DELIVERED_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvex_limits.h"

namespace orvex::tool {

// The session packet size a device takes unless told otherwise.
constexpr unsigned kDefaultPacketSize = ORVEX_SESSION_PACKET_SIZE;

struct failed_send {
    unsigned id = 0;
    std::size_t bytes = 0;
    std::string address;
    // Bytes the peer sent while the send waited, less those the stack handed
    // up as stray: frames it parsed (answers, acknowledgements, messages).
    std::uint64_t answered_bytes = 0;
    unsigned packet_size = 0; // --set packet-size, 0 when not given
    // Messages longer than the default packet size delivered earlier in
    // this run (so the device did take packets of the size set).
    std::size_t long_delivered_before = 0;
};

// One line: "message ID (N bytes) not delivered: ...".
std::string not_delivered_reason(const failed_send& f);

} // namespace orvex::tool

#endif
