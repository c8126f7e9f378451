#include "transport/serial_exclusive.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

namespace orvex::tool {

std::string serial_take_exclusive(asio::serial_port::native_handle_type handle)
{
    if (ioctl(handle, TIOCEXCL) != 0)
        return std::string("cannot take the port exclusively: ") + std::strerror(errno);
    return std::string();
}

} // namespace orvex::tool
