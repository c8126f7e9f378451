// The one address syntax of the host tools:
//   serial:PATH[?baud=N][&rtscts=0|1]   a serial port (8N1), e.g. serial:/dev/ttyUSB0?baud=921600, serial:COM3
//   tcp:HOST:PORT                       a TCP client
//   tcp-listen:[HOST:]PORT              a TCP server, one peer at a time (port 0: any free port)
//   pty                                 a new pseudo-terminal pair (POSIX); the other end's path goes to stderr
//   stdio                               the standard input and output
// A program started by the demo or the bench also accepts the stream its
// parent hands it (the OS layer's stream argument).
#ifndef ORVEX_KIT_TRANSPORT_ADDRESS_H
#define ORVEX_KIT_TRANSPORT_ADDRESS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "transport/transport.h"

namespace orvex::tool {

enum class address_kind { serial, tcp, tcp_listen, pty, stdio, inherited };

struct address {
    address_kind kind = address_kind::stdio;
    std::string text;      // as given
    std::string path;      // serial: device; inherited: the stream argument
    std::string host;      // tcp, tcp-listen (empty: every interface)
    std::uint16_t port = 0;
    std::uint32_t baud = 115200;
    bool rtscts = false;
};

// Throws transport_error with failure::usage and the reason when malformed.
address parse_address(const std::string& text);

// Where a link the system names can be reached, told before the transport
// waits for its peer: the HOST:PORT a tcp-listen: address bound (port 0
// picks one), or the path of a new pseudo-terminal's other end. The
// program decides what to say of it.
using bound_fn = std::function<void(const std::string& where)>;

// Opens the transport an address names. A malformed address throws with
// failure::usage; a device or peer that cannot be reached with failure::unavailable;
// other failures to open with failure::io. A `wait` above zero bounds the
// wait for the peer (tcp-listen: one to come, tcp: the connection); a peer
// that has not come by then is failure::unavailable.
transport_ptr open_transport(const std::string& text, const bound_fn& bound = {},
                             std::chrono::milliseconds wait = std::chrono::milliseconds(0));
transport_ptr open_transport(const address& a, const bound_fn& bound = {},
                             std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// The transports, one per kind (each file of its own).
transport_ptr open_serial(const address& a);
transport_ptr open_tcp(const address& a, std::chrono::milliseconds wait);
transport_ptr open_tcp_listen(const address& a, const bound_fn& bound, std::chrono::milliseconds wait);
transport_ptr open_pty(const address& a, const bound_fn& bound);
transport_ptr open_stdio(const address& a);
transport_ptr open_inherited(const address& a);

// Whether an argument is the stream a parent program passes its child.
bool is_inherited_stream_argument(const std::string& text);

} // namespace orvex::tool

#endif
