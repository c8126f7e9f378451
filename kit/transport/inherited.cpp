// The stream a parent program hands its child (the demo's and the bench's
// simulated device): a socket pair on POSIX, a pipe pair on Windows, both
// through the OS layer. close() ends the sending direction; the read ends
// when the parent ends its own.
#include <atomic>
#include <mutex>

#include "transport/address.h"
#include "transport/inherited.h"

namespace orvex::tool {

namespace {

class inherited_transport : public transport {
public:
    inherited_transport(os_stream_t* stream, std::string address) : stream_(stream), address_(std::move(address)) {}

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        const long got = os_stream_read(stream_, buf, cap);
        if (got < 0 && !closed_)
            throw transport_error(address_ + ": read failed", failure::io);
        return got < 0 ? 0 : static_cast<std::size_t>(got);
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (closed_ || os_stream_write(stream_, data, len) != 0)
            throw transport_error(address_ + ": write failed: the other program is gone", failure::io);
    }

    void close() override
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (!closed_.exchange(true))
            os_stream_shutdown(stream_);
    }

    std::string address() const override { return address_; }

private:
    os_stream_t* stream_; // lives until the process ends, as the reader may still use it
    std::string address_;
    std::mutex write_mutex_;
    std::atomic<bool> closed_{false};
};

} // namespace

transport_ptr open_inherited(const address& a)
{
    os_stream_t* stream = os_stream_from_argument(a.path.c_str());
    if (stream == nullptr)
        throw transport_error(a.text + ": not a stream handed over by a parent program", failure::usage);
    return std::make_unique<inherited_transport>(stream, "the parent program's stream");
}

transport_ptr adopt_stream(os_stream_t* stream, const std::string& name)
{
    return std::make_unique<inherited_transport>(stream, name);
}

} // namespace orvex::tool
