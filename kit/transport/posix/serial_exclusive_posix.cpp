#include "transport/serial_exclusive.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace orvex::tool {

std::string serial_take_exclusive(asio::serial_port::native_handle_type handle)
{
    if (ioctl(handle, TIOCEXCL) != 0)
        return std::string("cannot take the port exclusively: ") + std::strerror(errno);
    // TIOCEXCL does not bind root: the advisory lock that serial terminals
    // take as well does, between the programs that ask for it.
    if (flock(handle, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? std::string("the port is in use by another program")
                                    : std::string("cannot lock the port: ") + std::strerror(errno);
    return std::string();
}

} // namespace orvex::tool
