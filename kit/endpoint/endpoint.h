// One end of an Orvex link in this program: the stack started through the
// host API over a transport. A reader thread hands every block that arrives
// to the stack in one Orvex_Stub_NotifyReceivedData; the stack's write hook
// writes to the transport under one lock; what the stack delivers reaches
// the verb with its kind. One endpoint per process, since the stack and
// its write hook are.
#ifndef ORVEX_KIT_ENDPOINT_ENDPOINT_H
#define ORVEX_KIT_ENDPOINT_ENDPOINT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "endpoint/exit_codes.h"
#include "endpoint/delivery.h"
#include "endpoint/echo_watch.h"
#include "transport/address.h"
#include "endpoint/options.h"
#include "transport/transport.h"

struct device; // the virtual device's record (platform_device.h)

namespace orvex::tool {

// How the link ended: the peer closed (failed false), or the transport failed.
struct link_end {
    bool failed = false;
    std::string message;
    int code = EXIT_OK;
};

// A loss or a return of a link opened with --reconnect.
struct link_change {
    bool up = false;
    std::string message;         // lost: why
    std::uint64_t generation = 0; // losses so far
};

enum class send_mode {
    wait,    // session framing, blocks until acknowledged
    no_wait, // session framing, returns once queued
    raw,     // no session framing (physical frames only), no acknowledgement
    bare,    // neither framing: the bytes go to the wire as they are
};

// What the program says on stderr of where a link it opens can be reached
// ("listening on HOST:PORT", "pty: PATH"), so a peer can be started.
bound_fn bound_reporter(const address& a);

class endpoint {
public:
    // Called on the stack's receive thread: must not send with waiting.
    using delivery_fn = std::function<void(const delivery&)>;
    // Called once, on the reader thread, when the link ends.
    using end_fn = std::function<void(const link_end&)>;
    // Called on the reader thread when a link opened by open() goes away
    // (after the stack was told, so waiting sends are failing) and when it
    // is back.
    using link_fn = std::function<void(const link_change&)>;

    // Opens the transport at `address` with the decorators the options ask
    // for. With --reconnect, a link that goes away is opened again: the
    // stack is told of each loss (CMD_SESSION_RESET_LINK), and the link
    // ends only when it has not come back within the option's bound. An
    // address that cannot be opened again is a usage error then. Where a
    // tcp-listen: or pty address can be reached goes to `bound`, by default
    // said as bound_reporter says it. A `wait` above zero bounds the wait
    // for the first peer (open_transport's).
    static transport_ptr open(const std::string& address, const common_options& o, bound_fn bound = {},
                              std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Opens the stack over `t`: trace sink, registration, write hook,
    // settings, then the reader. Throws verb_error when the stack does
    // not start (EXIT_UNAVAILABLE) or refuses a setting (EXIT_USAGE).
    static endpoint& start(transport_ptr t, const common_options& o, delivery_fn on_delivery, end_fn on_end = {},
                           link_fn on_link = {});

    // Orvex_Stub_SendData's result: 1 when delivered (with waiting) or
    // accepted, 0 when refused or not delivered.
    int send(unsigned id, const std::uint8_t* data, std::size_t n, const mac_address& local, const mac_address& dest,
             send_mode mode);

    // Waits until the link has ended; false after `limit`.
    bool wait_ended(std::chrono::milliseconds limit);
    std::optional<link_end> ended() const;

    // Ends the link from this side (the peer sees end of stream) and waits
    // at most `limit` for the reader to end; a reader still blocked then
    // (a serial port or pseudo-terminal with nothing arriving) is left to
    // end with the process.
    void stop(std::chrono::milliseconds limit);

    // Whether the link was opened with --reconnect.
    bool reconnects() const { return reconnects_; }
    // Losses of the link so far: a waiting send that returns 0 while this
    // changed was failed by the stack's reset of the link.
    std::uint64_t link_generation() const;
    // Waits until the link is up; false when it has ended or after `limit`.
    bool wait_link_up(std::chrono::milliseconds limit);

    std::uint64_t bytes_written() const;
    std::uint64_t bytes_read() const;
    std::string address() const { return address_; }

private:
    endpoint(transport_ptr t, delivery_fn on_delivery, end_fn on_end);
    void read_loop();
    void finish(const link_end& how);
    static void link_lost(const std::string& why);
    static void link_back();
    static int write_hook(::device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData);
    static int on_data(const std::uint64_t tag, const void* buf, const unsigned int nbytes, std::uintptr_t dwData);

    transport_ptr transport_;
    std::string address_;
    delivery_fn on_delivery_;
    end_fn on_end_;
    link_fn on_link_;
    bool reconnects_ = false;
    bool link_up_ = true;             // under state_mutex_
    std::uint64_t generation_ = 0;    // under state_mutex_
    std::mutex write_mutex_;
    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    std::optional<link_end> ended_;
    bool reader_exited_ = false; // under state_mutex_
    std::uint64_t bytes_written_ = 0; // under write_mutex_
    std::uint64_t bytes_read_ = 0;    // under state_mutex_
    echo_watch echo_;
    std::thread reader_;
};

} // namespace orvex::tool

#endif
