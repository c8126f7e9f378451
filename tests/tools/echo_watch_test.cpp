// The link is taken for an echo only when it hands back, from its first
// byte, what this program wrote, up to the end of its first data frame: a
// device's first frame is its own (an acknowledgement), even when its
// later frames equal the host's (an echo device that reuses the tag and
// task number), and acknowledgements are alike in both directions.
#include <gtest/gtest.h>

#include <vector>

#include "endpoint/echo_watch.h"

using orvex::tool::echo_watch;
using bytes = std::vector<std::uint8_t>;

namespace {

// A physical frame of `type` (0x19 data, 0x01 control) around `payload`.
bytes p1_frame(std::uint8_t type, const bytes& payload)
{
    bytes f = {0xAB, 0xFE, type, static_cast<std::uint8_t>(payload.size()), 2, 0, 0, 0, 0, 2, 0, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    f.insert(f.end(), {0x12, 0x34, 0xEF, 0xCF});
    return f;
}
const bytes kData = p1_frame(0x19, {0xCC, 0xAA, 0x19, 16, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0x42, 0x55, 0x66, 0xFF, 0xEE});
const bytes kAck = p1_frame(0x19, {0xCC, 0xAA, 0x09, 12, 16, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x13, 0xB5, 0xFF, 0xEE});
const bytes kControl = p1_frame(0x01, {});

bool arrive(echo_watch& w, const bytes& b, std::size_t piece = 1000)
{
    bool echoed = false;
    for (std::size_t i = 0; i < b.size(); i += piece)
        echoed = w.read(b.data() + i, std::min(piece, b.size() - i)) || echoed;
    return echoed;
}

void write(echo_watch& w, const bytes& b) { w.wrote(b.data(), b.size()); }

bytes operator+(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EchoWatch, TheHostsOwnFirstDataFrameBackIsAnEcho)
{
    for (std::size_t piece : {1, 7, 1000}) {
        echo_watch w;
        write(w, kControl);
        write(w, kData);
        EXPECT_FALSE(arrive(w, kControl, piece)) << "pieces of " << piece;
        EXPECT_TRUE(arrive(w, kData, piece)) << "pieces of " << piece;
    }
    // Back in one block with what followed it.
    echo_watch w;
    write(w, kData);
    write(w, kAck);
    EXPECT_TRUE(arrive(w, kData + kAck));
}

TEST(EchoWatch, ADeviceAnswerClearsTheLink)
{
    // The device acknowledges first; its echo of the message equals the
    // host's frame byte for byte, and the acknowledgements match.
    echo_watch w;
    write(w, kData);
    EXPECT_FALSE(arrive(w, kAck));
    EXPECT_FALSE(arrive(w, kData));
    write(w, kAck);
    EXPECT_FALSE(arrive(w, kAck));

    // The same control frame from both ends first, then the device's own.
    echo_watch both;
    write(both, kControl);
    write(both, kData);
    EXPECT_FALSE(arrive(both, kControl + kAck));
    EXPECT_FALSE(arrive(both, kData));

    // The peer speaks first.
    echo_watch first;
    EXPECT_FALSE(arrive(first, kData));
    write(first, kData);
    EXPECT_FALSE(arrive(first, kData));

    // A link opened again is judged afresh.
    first.restart();
    write(first, kData);
    EXPECT_TRUE(arrive(first, kData));
}

} // namespace
