// Whether the link returns what this program writes: a loopback plug, an
// echoing serial server, a TCP echo. The stack cannot tell, and should
// not try: a frame carries no sender, acknowledgements are alike in both
// directions, and a peer may answer with the very tags and task numbers it
// was sent (an echo device's data frames can equal the host's own byte for
// byte). What tells is the order: a device's first frame answers the
// host's (an acknowledgement) or is its own, while an echo hands back the
// host's first frame, and everything it wrote after, byte for byte. So a
// link is taken for an echo when what it returned from its first byte is
// what this program wrote from its first byte, up to the end of the first
// data frame written; one byte that differs clears it for the link's life.
#ifndef ORVEX_KIT_ENDPOINT_ECHO_WATCH_H
#define ORVEX_KIT_ENDPOINT_ECHO_WATCH_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvex::tool {

class echo_watch {
public:
    // What the stack wrote, one physical frame per call (the write hook's).
    void wrote(const std::uint8_t* data, std::size_t n);
    // What arrived, in any pieces; true once the link is seen to echo.
    bool read(const std::uint8_t* data, std::size_t n);
    // A new link (opened again): it is judged afresh.
    void restart();

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> written_; // from the link's first byte, up to the first data frame's end
    std::size_t decide_at_ = 0;         // that end; 0 while no data frame was written
    std::size_t matched_ = 0;
    bool cleared_ = false; // the link answered with something of its own
};

} // namespace orvex::tool

#endif
