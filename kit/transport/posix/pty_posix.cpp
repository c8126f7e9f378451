// A pseudo-terminal pair: this program serves the master, and a program
// that opens the other end as a serial port talks to it. The other end is
// held open here as well, so that the master does not fail with EIO while
// no program has it open: a simulated device outlives the hosts that
// attach to it one after another.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "transport/address.h"
#include "transport/asio_stream.h"

namespace orvex::tool {

namespace {

class pty_transport : public asio_stream_transport<asio::posix::stream_descriptor> {
public:
    pty_transport(std::unique_ptr<asio::io_context> io, asio::posix::stream_descriptor master, std::string address,
                  int held_slave)
        : asio_stream_transport(std::move(io), std::move(master), std::move(address)), held_slave_(held_slave)
    {
    }
    ~pty_transport() override { ::close(held_slave_); }

private:
    int held_slave_;
};

[[noreturn]] void fail(const address& a, const char* what)
{
    throw transport_error(a.text + ": " + what + ": " + std::strerror(errno), failure::io);
}

} // namespace

transport_ptr open_pty(const address& a, const bound_fn& bound)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        fail(a, "cannot open a pseudo-terminal");
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        fail(a, "cannot unlock the pseudo-terminal");
    const char* name = ptsname(master);
    if (name == nullptr)
        fail(a, "no name for the pseudo-terminal");
    const std::string slave_path = name;
    const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0)
        fail(a, "cannot open the other end");
    // Bytes pass unchanged: no echo, no line editing, no CR/LF mapping.
    termios raw{};
    if (tcgetattr(slave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (bound)
        bound(slave_path);
    auto io = std::make_unique<asio::io_context>();
    asio::posix::stream_descriptor descriptor(*io, master);
    return std::make_unique<pty_transport>(std::move(io), std::move(descriptor), a.text, slave);
}

} // namespace orvex::tool
