#include "memory_transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace orvex::tool {

namespace {

// The bytes travelling one way, and whether each end is still open. Both
// ends share one lock: the pair is a test fixture, not a fast path.
struct memory_link {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::uint8_t> towards[2]; // bytes waiting to be read by end i
    bool closed[2] = {false, false};
};

class memory_end final : public transport {
public:
    memory_end(std::shared_ptr<memory_link> link, int side, std::string address)
        : link_(std::move(link)), side_(side), address_(std::move(address))
    {
    }

    ~memory_end() override { close(); }

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        std::unique_lock lock(link_->mutex);
        auto& q = link_->towards[side_];
        link_->arrived.wait(lock, [&] { return link_->closed[side_] || !q.empty() || link_->closed[1 - side_]; });
        if (link_->closed[side_] || q.empty())
            return 0;
        const std::size_t n = std::min(cap, q.size());
        std::copy_n(q.begin(), n, buf);
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::lock_guard lock(link_->mutex);
        if (link_->closed[side_])
            throw transport_error(address_ + ": closed", failure::io);
        if (link_->closed[1 - side_])
            throw transport_error(address_ + ": the other end closed", failure::io);
        link_->towards[1 - side_].insert(link_->towards[1 - side_].end(), data, data + len);
        link_->arrived.notify_all();
    }

    void close() override
    {
        std::lock_guard lock(link_->mutex);
        link_->closed[side_] = true;
        link_->towards[side_].clear();
        link_->arrived.notify_all();
    }

    std::string address() const override { return address_; }

private:
    std::shared_ptr<memory_link> link_;
    int side_;
    std::string address_;
};

} // namespace

std::pair<transport_ptr, transport_ptr> make_memory_transport_pair(const std::string& name)
{
    auto link = std::make_shared<memory_link>();
    return {std::make_unique<memory_end>(link, 0, "memory:" + name + "/a"),
            std::make_unique<memory_end>(link, 1, "memory:" + name + "/b")};
}

} // namespace orvex::tool
