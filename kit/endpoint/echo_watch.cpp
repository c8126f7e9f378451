#include "endpoint/echo_watch.h"

#include <cstring>

namespace orvex::tool {

namespace {

// The start of a physical data frame: its start magic and type byte.
bool is_data_frame(const std::uint8_t* p, std::size_t n)
{
    return n >= 16 && p[0] == 0xAB && p[1] == 0xFE && p[2] == 0x19;
}

} // namespace

void echo_watch::wrote(const std::uint8_t* data, std::size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cleared_ || decide_at_ != 0)
        return;
    written_.insert(written_.end(), data, data + n);
    if (is_data_frame(data, n))
        decide_at_ = written_.size();
}

bool echo_watch::read(const std::uint8_t* data, std::size_t n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (cleared_)
        return false;
    // Bytes beyond what was written, or not the same, are the peer's own.
    const std::size_t compared = std::min(n, written_.size() - matched_);
    if (compared < n && (decide_at_ == 0 || matched_ + compared < decide_at_)) {
        cleared_ = true;
    } else if (std::memcmp(written_.data() + matched_, data, compared) != 0) {
        cleared_ = true;
    } else {
        matched_ += compared;
        if (decide_at_ != 0 && matched_ >= decide_at_)
            return true;
    }
    if (cleared_)
        std::vector<std::uint8_t>().swap(written_);
    return false;
}

void echo_watch::restart()
{
    std::lock_guard<std::mutex> lock(mutex_);
    written_.clear();
    decide_at_ = 0;
    matched_ = 0;
    cleared_ = false;
}

} // namespace orvex::tool
