// A link that may go away and come back: a serial adapter unplugged and
// plugged in again, a TCP peer that restarts, a host that connects again.
// The transport opens the same address again and reading goes on; the
// program that runs the stack hears of each loss and return, since the
// stack cannot see either on the wire.
#ifndef ORVEX_KIT_TRANSPORT_RECONNECT_H
#define ORVEX_KIT_TRANSPORT_RECONNECT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/address.h"
#include "transport/transport.h"

namespace orvex::tool {

// Empty when the address names a link that can be opened again (serial,
// tcp, tcp-listen); otherwise why not, for a usage message.
std::string reconnect_refusal(const address& a);

struct reconnect_hooks {
    // On the reading thread, once the link is seen gone and before it is
    // opened again: why (the address and the system's words).
    std::function<void(const std::string& why)> lost;
    // On the reading thread, once the link is open again.
    std::function<void()> back;
    // tcp-listen: once listening, before the first peer is accepted, on the
    // opening thread (see bound_fn).
    bound_fn bound;
};

// Opens `a` as open_transport does (and throws as it does), in a transport
// whose reads outlive the link. When the link ends (end of stream, a read
// or write error), `lost` is called, writes are dropped as the wire would
// drop them, and the address is opened again (tcp: connect, tcp-listen:
// accept the next peer on the same port, serial: open the path once it is
// back), 0.1 s apart at first and at most 2 s apart later, for at most
// `limit` each time; then `back`, and reading goes on. A link that has not
// come back within `limit` makes read throw transport_error with
// failure::unavailable. After close(), reads return 0. A `first_wait` above
// zero bounds the wait for the first peer, as open_transport's `wait`.
transport_ptr open_reconnecting(const address& a, std::chrono::milliseconds limit, reconnect_hooks hooks,
                                std::chrono::milliseconds first_wait = std::chrono::milliseconds(0));

// "3 s", "0.5 s": a bound in a message.
std::string seconds_text(std::chrono::milliseconds d);

// A TCP server for one peer at a time, that can take the next once a peer
// has gone.
class tcp_listener {
public:
    explicit tcp_listener(const address& a);
    ~tcp_listener();
    std::uint16_t port() const { return port_; }
    // HOST:PORT, as bound.
    const std::string& bound() const { return bound_; }
    // Waits for a peer.
    transport_ptr accept();
    // Waits for a peer until `deadline` or `cancelled`; null then.
    transport_ptr accept_until(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancelled);
    // Waits at most `wait` for a peer; throws failure::unavailable then.
    transport_ptr accept_within(std::chrono::milliseconds wait);

private:
    struct state;
    address address_;
    std::unique_ptr<state> state_;
    std::uint16_t port_ = 0;
    std::string bound_;
};

// A TCP client whose connect gives up after `limit`.
transport_ptr open_tcp_within(const address& a, std::chrono::milliseconds limit);

} // namespace orvex::tool

#endif
