// TCP client and single-peer server, for TCP serial servers and for two
// programs on one machine.
#include <cstdio>

#include "address.h"
#include "asio_stream.h"

namespace orvex::tool {

using tcp_transport = asio_stream_transport<asio::ip::tcp::socket>;

// Both ways of opening end here. The socket refers to the context, so the two are handed over
// together; the context sits behind a pointer and keeps its address as ownership moves.
static transport_ptr make(std::unique_ptr<asio::io_context> io, asio::ip::tcp::socket socket, const address& a)
{
    // Failure here is dropped: the link still works, only small writes may be delayed.
    asio::error_code ignored;
    // Acknowledgements are small and the window waits for them.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    return std::make_unique<tcp_transport>(std::move(io), std::move(socket), a.text);
}

transport_ptr open_tcp(const address& a)
{
    auto io = std::make_unique<asio::io_context>();
    asio::error_code error;
    asio::ip::tcp::resolver resolver(*io);
    const auto endpoints = resolver.resolve(a.host, std::to_string(a.port), error);
    if (error)
        throw transport_error(a.text + ": cannot resolve " + a.host + ": " + error.message(), EXIT_UNAVAILABLE);
    asio::ip::tcp::socket socket(*io);
    // Tries the resolved endpoints in turn until one connects; error stays set only when none
    // does.
    asio::connect(socket, endpoints, error);
    if (error)
        throw transport_error(a.text + ": cannot connect: " + error.message(), EXIT_UNAVAILABLE);
    return make(std::move(io), std::move(socket), a);
}

// Waits without a time limit for one peer, then returns the link to it.
transport_ptr open_tcp_listen(const address& a)
{
    auto io = std::make_unique<asio::io_context>();
    asio::error_code error;
    asio::ip::tcp::endpoint local(asio::ip::tcp::v4(), a.port);
    if (!a.host.empty()) {
        asio::ip::tcp::resolver resolver(*io);
        const auto found = resolver.resolve(a.host, std::to_string(a.port), error);
        if (error || found.empty())
            throw transport_error(a.text + ": cannot resolve " + a.host + ": " + error.message(), EXIT_USAGE);
        // An empty host leaves the IPv4 wildcard address; otherwise the first result is used,
        // which may be IPv6, so the acceptor opens with its protocol.
        local = found.begin()->endpoint();
    }
    asio::ip::tcp::acceptor acceptor(*io);
    acceptor.open(local.protocol(), error);
    // Must precede bind to have effect. Each step is skipped after a failure, so error keeps the
    // first one.
    if (!error)
        acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(local, error);
    if (!error)
        acceptor.listen(1, error);
    if (error)
        throw transport_error(a.text + ": cannot listen: " + error.message(), EXIT_UNAVAILABLE);
    // With port 0 the system picks one: say which, so a peer can be started.
    const auto bound = acceptor.local_endpoint(error);
    std::fprintf(stderr, "listening on %s:%u\n", bound.address().to_string().c_str(),
                 static_cast<unsigned>(bound.port()));
    std::fflush(stderr);
    asio::ip::tcp::socket socket(*io);
    acceptor.accept(socket, error);
    if (error)
        throw transport_error(a.text + ": accept failed: " + error.message(), EXIT_IOERR);
    // The accepted socket does not depend on the acceptor; closing it stops further peers from
    // connecting.
    acceptor.close(error);
    return make(std::move(io), std::move(socket), a);
}

} // namespace orvex::tool
