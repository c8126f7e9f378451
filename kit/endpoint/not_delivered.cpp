#include "endpoint/not_delivered.h"

namespace orvex::tool {

std::string not_delivered_reason(const failed_send& f)
{
    std::string line = "message " + std::to_string(f.id) + " (" + std::to_string(f.bytes) + " bytes) not delivered: ";
    if (f.answered_bytes == 0)
        return line + "no answer from the device at " + f.address;
    line += "the device at " + f.address + " answered but did not acknowledge its packets";
    // Only packets above the device's default carry the size set, and a
    // device that took such packets before takes them.
    const bool large_packets =
        f.packet_size > kDefaultPacketSize && f.bytes > kDefaultPacketSize && f.long_delivered_before == 0;
    if (large_packets)
        line += "; likely cause: it does not take packets of " + std::to_string(f.packet_size) +
                " bytes (--set packet-size=" + std::to_string(f.packet_size) + "; the default is " +
                std::to_string(kDefaultPacketSize) + ")";
    return line;
}

} // namespace orvex::tool
