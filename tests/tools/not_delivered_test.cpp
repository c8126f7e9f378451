// The cause a sender names for a message that was not delivered: the packet
// size only where it is the likely one (the device answered, the size set
// is above the device's default, the message has such packets, and no
// message with such packets got through before).
#include <gtest/gtest.h>

#include "endpoint/not_delivered.h"

using orvex::tool::failed_send;
using orvex::tool::not_delivered_reason;

namespace {

struct reason_case {
    const char* what;
    std::size_t bytes;
    std::uint64_t answered;
    unsigned packet_size;
    std::size_t long_before;
    const char* expected; // a part of the line
    bool names_packet_size;
};

const reason_case kCases[] = {
    {"silent device", 65536, 0, 2048, 0, "no answer from the device at tcp:h:1", false},
    {"answered, packet size above the default", 65536, 40, 2048, 0,
     "likely cause: it does not take packets of 2048 bytes (--set packet-size=2048; the default is 1024)", true},
    {"answered, default packet size", 65536, 40, 0, 0, "answered but did not acknowledge its packets", false},
    {"answered, smaller packets", 65536, 40, 512, 0, "answered but did not acknowledge its packets", false},
    {"answered, message within one default packet", 1024, 40, 2048, 0, "did not acknowledge", false},
    {"answered, such packets were taken before", 65536, 40, 2048, 3, "did not acknowledge", false},
};

TEST(NotDelivered, NamesThePacketSizeOnlyWhereItIsLikely)
{
    for (const reason_case& c : kCases) {
        failed_send f;
        f.id = 7;
        f.bytes = c.bytes;
        f.address = "tcp:h:1";
        f.answered_bytes = c.answered;
        f.packet_size = c.packet_size;
        f.long_delivered_before = c.long_before;
        const std::string line = not_delivered_reason(f);
        EXPECT_EQ(line.rfind("message 7 (" + std::to_string(c.bytes) + " bytes) not delivered: ", 0), 0u) << c.what;
        EXPECT_NE(line.find(c.expected), std::string::npos) << c.what << ": " << line;
        EXPECT_EQ(line.find("packet-size") != std::string::npos, c.names_packet_size) << c.what << ": " << line;
    }
}

} // namespace
