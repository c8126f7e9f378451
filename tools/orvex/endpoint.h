// One end of an Orvex link in this program: the stack started through the
// host API over a transport. A reader thread hands every block that arrives
// to the stack in one Orvex_Stub_NotifyReceivedData; the stack's write hook
// writes to the transport under one lock; what the stack delivers reaches
// the verb with its kind. One endpoint per process, since the stack and
// its write hook are.
#ifndef ORVEX_TOOL_ENDPOINT_H
#define ORVEX_TOOL_ENDPOINT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "delivery.h"
#include "options.h"
#include "transport.h"

struct device; // the virtual device's record (platform_device.h)

namespace orvex::tool {

// How the link ended: the peer closed (failed false), or the transport failed.
struct link_end {
    bool failed = false;
    std::string message;
    int code = EXIT_OK;
};

enum class send_mode {
    wait,    // session framing, blocks until acknowledged
    no_wait, // session framing, returns once queued
    raw,     // no session framing (physical frames only), no acknowledgement
    bare,    // neither framing: the bytes go to the wire as they are
};

class endpoint {
public:
    // Called on the stack's receive thread: must not send with waiting.
    using delivery_fn = std::function<void(const delivery&)>;
    // Called once, on the reader thread, when the link ends.
    using end_fn = std::function<void(const link_end&)>;

    // Opens the stack over `t`: trace sink, registration, write hook,
    // settings, then the reader. Throws transport_error when the stack does
    // not start (EXIT_UNAVAILABLE) or refuses a setting (EXIT_USAGE).
    static endpoint& start(transport_ptr t, const common_options& o, delivery_fn on_delivery, end_fn on_end = {});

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

    std::uint64_t bytes_written() const;
    std::uint64_t bytes_read() const;
    std::string address() const { return address_; }

private:
    endpoint(transport_ptr t, delivery_fn on_delivery, end_fn on_end);
    void read_loop();
    void finish(const link_end& how);
    static int write_hook(::device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData);
    static int on_data(const std::uint64_t tag, const void* buf, const unsigned int nbytes, std::uintptr_t dwData);

    transport_ptr transport_;
    std::string address_;
    delivery_fn on_delivery_;
    end_fn on_end_;
    std::mutex write_mutex_;
    mutable std::mutex state_mutex_;
    std::condition_variable state_changed_;
    std::optional<link_end> ended_;
    bool reader_exited_ = false; // under state_mutex_
    std::uint64_t bytes_written_ = 0; // under write_mutex_
    std::uint64_t bytes_read_ = 0;    // under state_mutex_
    std::thread reader_;
};

} // namespace orvex::tool

#endif
