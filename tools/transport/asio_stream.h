// A transport over one Asio stream object (a serial port, a TCP socket, a
// POSIX descriptor). The reader runs its read on a private io_context, so
// that close() from another thread can end it by posting the close to that
// context; writes are synchronous and serialised here with close.
#ifndef ORVEX_TOOLS_ASIO_STREAM_H
#define ORVEX_TOOLS_ASIO_STREAM_H

#include <asio.hpp>
#include <mutex>
#include <string>
#include <utility>

#include "transport.h"

namespace orvex::tool {

template <typename Stream> class asio_stream_transport : public transport {
public:
    // `io` is the context the stream was made on; the transport owns both.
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
                return 0;
        }
        asio::error_code error;
        std::size_t got = 0;
        stream_.async_read_some(asio::buffer(buf, cap), [&](const asio::error_code& e, std::size_t n) {
            error = e;
            got = n;
        });
        io_->restart();
        io_->run();
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || error == asio::error::eof)
            return 0;
        if (error)
            throw transport_error(address_ + ": read failed: " + error.message(), EXIT_IOERR);
        return got;
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            throw transport_error(address_ + ": write after close", EXIT_IOERR);
        asio::error_code error;
        asio::write(stream_, asio::buffer(data, len), error);
        if (error)
            throw transport_error(address_ + ": write failed: " + error.message(), EXIT_IOERR);
    }

    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        end_stream(stream_);
        // The stream itself closes on the reader's context, where a read may
        // be pending; with no reader it closes with the transport.
        asio::post(*io_, [this] {
            std::lock_guard<std::mutex> inner(mutex_);
            asio::error_code ignored;
            stream_.close(ignored);
        });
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
    std::mutex mutex_;
    bool closed_ = false;
};

} // namespace orvex::tool

#endif
