// One byte link between a host program and a base station (or a simulated
// device): a serial port, a TCP connection, a pseudo-terminal, the standard
// streams. Every transport, and every decorator around one (the link
// emulator, the capture), has this shape, so the program that runs the
// stack sees only this interface.
#ifndef ORVEX_TOOLS_TRANSPORT_H
#define ORVEX_TOOLS_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::tool {

// Exit codes of the host tools (the sysexits convention).
enum exit_code : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,       // the job ran but did not succeed (a message not delivered)
    EXIT_USAGE = 64,       // bad option, number or address
    EXIT_DATAERR = 65,     // bad input data
    EXIT_UNAVAILABLE = 69, // peer unavailable or not answering
    EXIT_IOERR = 74,       // I/O error of the transport
};

// A transport that failed. what() names the address and the system's error;
// code() is the exit code the program ends with.
class transport_error : public std::runtime_error {
public:
    transport_error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class transport {
public:
    virtual ~transport() = default;

    // Blocks until at least one byte has arrived and returns how many were
    // stored in buf (at most cap): everything that is there, so a burst is
    // handed on in one piece. Returns 0 at the end of the stream (the peer
    // closed) or after close(). Throws transport_error on failure.
    // One thread reads.
    virtual std::size_t read(std::uint8_t* buf, std::size_t cap) = 0;

    // Writes the whole block before returning. Callers serialise their
    // writes (the stack's write hook is called from several threads: the
    // program holds one lock around write). Throws transport_error.
    virtual void write(const std::uint8_t* data, std::size_t len) = 0;

    // Ends the link and releases a read blocked in another thread; later
    // reads return 0, later writes throw. Safe to call more than once.
    virtual void close() = 0;

    // The address as the user gave it, for messages.
    virtual std::string address() const = 0;
};

using transport_ptr = std::unique_ptr<transport>;

} // namespace orvex::tool

#endif
