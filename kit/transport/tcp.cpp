// TCP client and single-peer server, for TCP serial servers and for two
// programs on one machine.
#include <cstdio>
#include <thread>

#include "transport/address.h"
#include "transport/asio_stream.h"
#include "transport/reconnect.h"

namespace orvex::tool {

using tcp_transport = asio_stream_transport<asio::ip::tcp::socket>;

static transport_ptr make(std::unique_ptr<asio::io_context> io, asio::ip::tcp::socket socket, const address& a)
{
    asio::error_code ignored;
    // Acknowledgements are small and the window waits for them.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    return std::make_unique<tcp_transport>(std::move(io), std::move(socket), a.text);
}

static asio::ip::tcp::resolver::results_type resolve(asio::io_context& io, const address& a)
{
    asio::error_code error;
    asio::ip::tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(a.host, std::to_string(a.port), error);
    if (error)
        throw transport_error(a.text + ": cannot resolve " + a.host + ": " + error.message(), failure::unavailable);
    return endpoints;
}

transport_ptr open_tcp(const address& a, std::chrono::milliseconds wait)
{
    if (wait.count() > 0)
        return open_tcp_within(a, wait);
    auto io = std::make_unique<asio::io_context>();
    const auto endpoints = resolve(*io, a);
    asio::error_code error;
    asio::ip::tcp::socket socket(*io);
    asio::connect(socket, endpoints, error);
    if (error)
        throw transport_error(a.text + ": cannot connect: " + error.message(), failure::unavailable);
    return make(std::move(io), std::move(socket), a);
}

transport_ptr open_tcp_within(const address& a, std::chrono::milliseconds limit)
{
    auto io = std::make_unique<asio::io_context>();
    const auto endpoints = resolve(*io, a);
    asio::error_code error;
    asio::ip::tcp::socket socket(*io);
    // A host that does not answer would hold a blocking connect for the
    // system's whole time-out.
    bool done = false;
    asio::async_connect(socket, endpoints, [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
        error = e;
        done = true;
    });
    io->run_for(limit);
    if (!done) {
        asio::error_code ignored;
        socket.close(ignored);
        io->run();
        error = asio::error::timed_out;
    }
    if (error)
        throw transport_error(a.text + ": cannot connect: " + error.message(), failure::unavailable);
    io->restart();
    return make(std::move(io), std::move(socket), a);
}

struct tcp_listener::state {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

tcp_listener::tcp_listener(const address& a) : address_(a), state_(std::make_unique<state>())
{
    asio::error_code error;
    asio::ip::tcp::endpoint local(asio::ip::tcp::v4(), a.port);
    if (!a.host.empty()) {
        asio::ip::tcp::resolver resolver(state_->io);
        const auto found = resolver.resolve(a.host, std::to_string(a.port), error);
        if (error || found.empty())
            throw transport_error(a.text + ": cannot resolve " + a.host + ": " + error.message(), failure::usage);
        local = found.begin()->endpoint();
    }
    asio::ip::tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(local.protocol(), error);
    if (!error)
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(local, error);
    if (!error)
        acceptor.listen(1, error);
    if (error)
        throw transport_error(a.text + ": cannot listen: " + error.message(), failure::unavailable);
    // With port 0 the system picks one: keep which, so a peer can be told.
    const auto bound = acceptor.local_endpoint(error);
    port_ = bound.port();
    bound_ = bound.address().to_string() + ":" + std::to_string(bound.port());
}

tcp_listener::~tcp_listener() = default;

transport_ptr tcp_listener::accept()
{
    auto io = std::make_unique<asio::io_context>();
    asio::ip::tcp::socket socket(*io);
    asio::error_code error;
    // The wait is a poll, then the accept: some runtimes (ThreadSanitizer)
    // hold a signal's handler back for as long as a thread blocks in a call
    // they do not know to block, and accept is one; an interrupt must end
    // the wait for a peer.
    state_->acceptor.wait(asio::ip::tcp::acceptor::wait_read, error);
    if (!error)
        state_->acceptor.accept(socket, error);
    if (error)
        throw transport_error(address_.text + ": accept failed: " + error.message(), failure::io);
    return make(std::move(io), std::move(socket), address_);
}

transport_ptr tcp_listener::accept_until(std::chrono::steady_clock::time_point deadline,
                                         const std::atomic<bool>& cancelled)
{
    asio::ip::tcp::acceptor& acceptor = state_->acceptor;
    asio::error_code error;
    acceptor.non_blocking(true, error);
    while (!error && !cancelled && std::chrono::steady_clock::now() < deadline) {
        auto io = std::make_unique<asio::io_context>();
        asio::ip::tcp::socket socket(*io);
        acceptor.accept(socket, error);
        if (!error) {
            acceptor.non_blocking(false, error);
            return make(std::move(io), std::move(socket), address_);
        }
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error.clear();
            // Polled, so that close() and the deadline end the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (error)
        throw transport_error(address_.text + ": accept failed: " + error.message(), failure::io);
    return nullptr;
}

transport_ptr open_tcp_listen(const address& a, const bound_fn& bound, std::chrono::milliseconds wait)
{
    // One peer: the listening socket closes once it has come.
    tcp_listener listener(a);
    if (bound)
        bound(listener.bound());
    return wait.count() > 0 ? listener.accept_within(wait) : listener.accept();
}

transport_ptr tcp_listener::accept_within(std::chrono::milliseconds wait)
{
    const std::atomic<bool> never{false};
    transport_ptr t = accept_until(std::chrono::steady_clock::now() + wait, never);
    if (!t)
        throw transport_error(address_.text + ": no peer came within " + seconds_text(wait), failure::unavailable);
    return t;
}

} // namespace orvex::tool
