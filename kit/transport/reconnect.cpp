/*
 * Keeps one logical link alive over a series of real transports. The thread that calls read does
 * all the recovery: when the current transport ends or fails, it drops it, reports the loss, and
 * retries inside that same read until a new one is in place or the limit runs out. Writers take
 * whatever transport is current and lose their bytes while there is none. The mutex guards the
 * current pointer but is not held during reads, writes or connection attempts, so close can get in
 * from another thread at any point.
 */
#include "transport/reconnect.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace orvex::tool {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};

class reconnecting_transport final : public transport {
public:
    // Blocks until the first link is up, and a failure here leaves the constructor as an
    // exception: retrying starts with the first read. The bound address is told before accepting,
    // since a peer may need it in order to connect. A first_wait of zero accepts without a time
    // limit.
    reconnecting_transport(tool::address a, std::chrono::milliseconds limit, reconnect_hooks hooks,
                           std::chrono::milliseconds first_wait)
        : address_(std::move(a)), limit_(limit), hooks_(std::move(hooks))
    {
        if (address_.kind == address_kind::tcp_listen) {
            listener_ = std::make_unique<tcp_listener>(address_);
            if (hooks_.bound)
                hooks_.bound(listener_->bound());
            current_ = first_wait.count() > 0 ? listener_->accept_within(first_wait) : listener_->accept();
        } else {
            current_ = open_transport(address_, hooks_.bound, first_wait);
        }
    }

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        for (;;) {
            // The local shared pointer keeps the transport alive through a blocking read, even if
            // it stops being current meanwhile.
            const std::shared_ptr<transport> t = current();
            std::string why;
            if (t) {
                try {
                    const std::size_t n = t->read(buf, cap);
                    if (n > 0)
                        return n;
                    why = address_.text + ": the peer closed the link";
                } catch (const transport_error& e) {
                    why = e.what();
                }
            }
            // Must come before the loss is reported: close() also ends the read, and a deliberate
            // end is not a lost link.
            if (closed_)
                return 0;
            drop(t);
            if (hooks_.lost)
                hooks_.lost(why);
            std::string last_error;
            if (!reopen(last_error)) {
                // reopen returns false both for a close and for an expired limit; the first is a
                // normal end of stream, the second an error.
                if (closed_)
                    return 0;
                throw transport_error(address_.text + ": the link did not come back within " + seconds_text(limit_) +
                                          (last_error.empty() ? "" : " (" + last_error + ")"),
                                      failure::unavailable);
            }
            if (hooks_.back)
                hooks_.back();
        }
    }

    // Returns normally even when the bytes went nowhere, so a caller cannot learn of a loss from
    // here.
    void write(const std::uint8_t* data, std::size_t len) override
    {
        const std::shared_ptr<transport> t = current();
        if (!t)
            return; // no link: the bytes are lost, as on a cut wire
        try {
            t->write(data, len);
        } catch (const transport_error&) {
            // The reader sees the closed link and reopens it.
            t->close();
        }
    }

    void close() override
    {
        std::shared_ptr<transport> t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex for two reasons. reopen tests it under the same lock before
            // installing a transport, so either it sees the close or this method sees the new
            // transport and closes it. And the change cannot slip in between the pause's test and
            // its sleep, which would miss the wake-up.
            closed_ = true;
            t = current_;
        }
        changed_.notify_all();
        if (t)
            t->close();
    }

    std::string address() const override { return address_.text; }

private:
    std::shared_ptr<transport> current()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }

    // Closes outside the lock, so a slow close does not hold up current(). A writer still using
    // the transport gets an error, which write() swallows.
    void drop(const std::shared_ptr<transport>& t)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (current_ == t)
                current_.reset();
        }
        // A writer may still hold it; the last holder frees it.
        if (t)
            t->close();
    }

    transport_ptr attempt(clock_type::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        switch (address_.kind) {
        case address_kind::tcp_listen:
            return listener_->accept_until(deadline, closed_);
        case address_kind::tcp:
            // The deadline may have passed since reopen tested it, so the bound is kept at 1 ms or
            // more: 5000 ms left gives 2000, -3 gives 1. The upper end keeps one attempt from
            // using up a long limit.
            return open_tcp_within(address_, std::clamp(left, std::chrono::milliseconds(1), kLongestPause));
        default:
            return open_transport(address_);
        }
    }

    bool reopen(std::string& last_error)
    {
        const auto deadline = clock_type::now() + limit_;
        auto pause = kFirstPause;
        while (!closed_ && clock_type::now() < deadline) {
            transport_ptr t;
            try {
                t = attempt(deadline);
            } catch (const transport_error& e) {
                last_error = e.what();
            }
            if (t) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closed_) {
                    t->close();
                    return false;
                }
                current_ = std::move(t);
                return true;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // Pauses run 100, 200, 400, 800, 1600, then 2000 ms. With a limit of 250 ms and
            // attempts that fail at once, tries fall at about 0 and 100 ms, and the second pause
            // is cut at 250, which ends the loop. close() cuts a pause short.
            changed_.wait_until(lock, std::min(deadline, clock_type::now() + pause), [this] { return closed_.load(); });
            pause = std::min(pause * 2, kLongestPause);
        }
        return false;
    }

    const tool::address address_;
    const std::chrono::milliseconds limit_;
    reconnect_hooks hooks_;
    std::unique_ptr<tcp_listener> listener_; // tcp-listen: kept, so peers come back to the same port
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<transport> current_; // null while the link is down
    // Atomic because read, reopen and the listener's wait look at it without the mutex.
    std::atomic<bool> closed_{false};
};

} // namespace

// An empty result means the address can be reopened; otherwise it is the reason to show the user.
std::string reconnect_refusal(const address& a)
{
    switch (a.kind) {
    case address_kind::serial:
    case address_kind::tcp:
    case address_kind::tcp_listen:
        return std::string();
    case address_kind::pty:
        return "a pseudo-terminal stays open while hosts come and go, so its link is never seen to drop";
    case address_kind::stdio:
        return "the standard streams cannot be opened again";
    case address_kind::inherited:
        return "a stream from a parent program cannot be opened again";
    }
    return "this address cannot be opened again";
}

// Does not consult reconnect_refusal; a caller that wants the refusal has to ask for it first.
transport_ptr open_reconnecting(const address& a, std::chrono::milliseconds limit, reconnect_hooks hooks,
                                std::chrono::milliseconds first_wait)
{
    return std::make_unique<reconnecting_transport>(a, limit, std::move(hooks), first_wait);
}

std::string seconds_text(std::chrono::milliseconds d)
{
    char text[32];
    // %g drops trailing zeros: 1500 ms reads "1.5 s" and 2000 ms reads "2 s".
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000);
    return text;
}

} // namespace orvex::tool
