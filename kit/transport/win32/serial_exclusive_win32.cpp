#include "transport/serial_exclusive.h"

namespace orvex::tool {

// Windows opens a communications port for one handle only.
std::string serial_take_exclusive(asio::serial_port::native_handle_type) { return std::string(); }

} // namespace orvex::tool
