// Exclusive use of an open serial port, as terminal programs take it: a
// second program that opens the port is refused instead of sharing the
// bytes (on POSIX the port is also locked with flock, which holds for root).
#ifndef ORVEX_KIT_TRANSPORT_SERIAL_EXCLUSIVE_H
#define ORVEX_KIT_TRANSPORT_SERIAL_EXCLUSIVE_H

#include <asio.hpp>
#include <string>

namespace orvex::tool {

// Empty when the port is now held exclusively (on Windows a port always
// is); otherwise the reason.
std::string serial_take_exclusive(asio::serial_port::native_handle_type handle);

} // namespace orvex::tool

#endif
