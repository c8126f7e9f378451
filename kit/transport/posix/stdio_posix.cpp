// The standard input and output as one link, for pipes and remote shells.
// A read waits on standard input and on a wake-up pipe, so that close()
// from another thread ends it.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "transport/address.h"

namespace orvex::tool {

namespace {

class stdio_transport : public transport {
public:
    explicit stdio_transport(std::string address) : address_(std::move(address))
    {
        if (pipe(wake_) != 0)
            throw transport_error(address_ + ": cannot make a pipe: " + std::strerror(errno), failure::io);
        // The link keeps standard output to itself: whatever else this
        // program prints there goes to stderr instead.
        std::fflush(stdout);
        out_ = dup(STDOUT_FILENO);
        if (out_ < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            throw transport_error(address_ + ": cannot take standard output: " + std::strerror(errno), failure::io);
        // A reader that went away is a failed write, not the end of the program.
        signal(SIGPIPE, SIG_IGN);
    }
    ~stdio_transport() override
    {
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::close(out_);
    }

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        for (;;) {
            if (closed_)
                return 0;
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                throw transport_error(address_ + ": poll failed: " + std::strerror(errno), failure::io);
            }
            if (closed_ || (fds[1].revents & POLLIN) != 0)
                return 0;
            const ssize_t got = ::read(STDIN_FILENO, buf, cap);
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR && errno != EAGAIN)
                throw transport_error(address_ + ": read failed: " + std::strerror(errno), failure::io);
        }
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (closed_)
            throw transport_error(address_ + ": write after close", failure::io);
        while (len > 0) {
            const ssize_t put = ::write(out_, data, len);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                throw transport_error(address_ + ": write failed: " + std::strerror(errno), failure::io);
            }
            data += put;
            len -= static_cast<std::size_t>(put);
        }
    }

    void close() override
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (closed_.exchange(true))
            return;
        ::close(out_); // the peer reads end of stream
        out_ = -1;
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    }

    std::string address() const override { return address_; }

private:
    std::string address_;
    int wake_[2] = {-1, -1};
    int out_ = -1;
    std::mutex write_mutex_;
    std::atomic<bool> closed_{false};
};

} // namespace

transport_ptr open_stdio(const address& a) { return std::make_unique<stdio_transport>(a.text); }

} // namespace orvex::tool
