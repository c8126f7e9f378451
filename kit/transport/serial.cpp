// A serial port, 8N1 at the address's rate, with or without RTS/CTS. Asio
// sets the port raw on POSIX and, on Windows, the read time-outs that make
// a read return what has arrived instead of waiting for a full buffer.
#include "transport/address.h"
#include "transport/asio_stream.h"
#include "transport/serial_exclusive.h"

namespace orvex::tool {

using serial_transport = asio_stream_transport<asio::serial_port>;

transport_ptr open_serial(const address& a)
{
    auto io = std::make_unique<asio::io_context>();
    asio::serial_port port(*io);
    asio::error_code error;
    port.open(a.path, error);
    if (error == std::errc::device_or_resource_busy)
        throw transport_error(a.text + ": the port is in use by another program", failure::unavailable);
    if (error)
        throw transport_error(a.text + ": cannot open " + a.path + ": " + error.message(), failure::unavailable);
    using sp = asio::serial_port_base;
    const auto flow = a.rtscts ? sp::flow_control::hardware : sp::flow_control::none;
    if (!error)
        port.set_option(sp::baud_rate(a.baud), error);
    if (!error)
        port.set_option(sp::character_size(8), error);
    if (!error)
        port.set_option(sp::parity(sp::parity::none), error);
    if (!error)
        port.set_option(sp::stop_bits(sp::stop_bits::one), error);
    if (!error)
        port.set_option(sp::flow_control(flow), error);
    if (error)
        throw transport_error(a.text + ": cannot configure " + a.path + ": " + error.message(), failure::io);
    const std::string refusal = serial_take_exclusive(port.native_handle());
    if (!refusal.empty())
        throw transport_error(a.text + ": " + refusal, failure::unavailable);
    return std::make_unique<serial_transport>(std::move(io), std::move(port), a.text);
}

} // namespace orvex::tool
