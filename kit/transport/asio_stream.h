// A transport over one Asio stream object (a serial port, a TCP socket, a
// POSIX descriptor). Reads and writes are both synchronous: the reader
// thread blocks in its read while other threads write, and neither changes
// the stream object's state, so the two may overlap. close() shuts a socket
// down, which ends a blocked read; other streams end their read when the
// next bytes or the end of the process come.
#ifndef ORVEX_KIT_TRANSPORT_ASIO_STREAM_H
#define ORVEX_KIT_TRANSPORT_ASIO_STREAM_H

#include <asio.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "transport/transport.h"

namespace orvex::tool {

template <typename Stream> class asio_stream_transport : public transport {
public:
    // `io` is the context the stream was made on (no handler ever runs on
    // it); the transport owns both.
    asio_stream_transport(std::unique_ptr<asio::io_context> io, Stream stream, std::string address)
        : io_(std::move(io)), stream_(std::move(stream)), address_(std::move(address))
    {
    }

    ~asio_stream_transport() override
    {
        asio::error_code ignored;
        stream_.close(ignored);
    }

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        if (closed_)
            return 0;
        asio::error_code error;
        const std::size_t got = stream_.read_some(asio::buffer(buf, cap), error);
        if (closed_ || error == asio::error::eof)
            return 0;
        if (error)
            throw transport_error(address_ + ": read failed: " + error.message(), failure::io);
        return got;
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            throw transport_error(address_ + ": write after close", failure::io);
        asio::error_code error;
        asio::write(stream_, asio::buffer(data, len), error);
        if (error)
            throw transport_error(address_ + ": write failed: " + error.message(), failure::io);
    }

    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_.exchange(true))
            end_stream(stream_);
    }

    std::string address() const override { return address_; }

    Stream& stream() { return stream_; }

private:
    // A socket tells its peer at once; other streams end when closed.
    template <typename S> static void end_stream(S&) {}
    static void end_stream(asio::ip::tcp::socket& s)
    {
        asio::error_code ignored;
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }

    std::unique_ptr<asio::io_context> io_;
    Stream stream_;
    std::string address_;
    std::mutex mutex_; // serialises writes with close
    std::atomic<bool> closed_{false};
};

} // namespace orvex::tool

#endif
