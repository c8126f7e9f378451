// One byte link between a host program and a base station (or a simulated
// device): a serial port, a TCP connection, a pseudo-terminal, the standard
// streams. Every transport, and every decorator around one (the link
// emulator, the capture), has this shape, so the program that runs the
// stack sees only this interface.
#ifndef ORVEX_KIT_TRANSPORT_TRANSPORT_H
#define ORVEX_KIT_TRANSPORT_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::tool {

// The kinds of failure a transport, or a decorator around one, reports. The
// program decides what each means for its exit (exit_codes.h).
enum class failure {
    usage,       // a bad address or option value
    bad_data,    // input that is not what it claims to be
    unavailable, // the peer cannot be reached or does not answer
    io,          // the link failed
};

// A transport that failed. what() names the address and the system's error.
class transport_error : public std::runtime_error {
public:
    transport_error(const std::string& message, failure kind) : std::runtime_error(message), kind_(kind) {}
    failure kind() const { return kind_; }

private:
    failure kind_;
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
