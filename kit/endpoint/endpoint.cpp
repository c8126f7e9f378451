#include "endpoint/endpoint.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "orvex_host.h"
#include "os.h"
#include "os_process.h"
#include "transport/reconnect.h"
#include "endpoint/report.h"

namespace orvex::tool {

// The stack, its hooks and their state live until the process ends.
static endpoint* _endpoint = nullptr;

// Blocks of up to 64 KiB: a burst that arrived together goes to the stack
// in one call, and so costs one wake-up of its receive path.
static constexpr std::size_t kReadBlock = 64 * 1024;

// One system write per line: programs sharing standard error (the demo's
// host and device) would otherwise cut into each other's lines on Windows.
static void print_trace_line(void*, const char* text)
{
    os_write_stderr(text);
}

static int on_event(const std::uint64_t, const unsigned int, const std::uintptr_t, std::uintptr_t) { return 0; }

endpoint::endpoint(transport_ptr t, delivery_fn on_delivery, end_fn on_end)
    : transport_(std::move(t)), address_(transport_->address()), on_delivery_(std::move(on_delivery)),
      on_end_(std::move(on_end))
{
}

bound_fn bound_reporter(const address& a)
{
    const char* what = a.kind == address_kind::pty ? "pty: " : "listening on ";
    return [what](const std::string& where) {
        std::fprintf(stderr, "%s%s\n", what, where.c_str());
        std::fflush(stderr);
    };
}

transport_ptr endpoint::open(const std::string& text, const common_options& o, bound_fn bound,
                             std::chrono::milliseconds wait)
{
    const tool::address a = parse_address(text);
    if (!bound)
        bound = bound_reporter(a);
    if (o.reconnect_s <= 0)
        return wrap_transport(open_transport(a, bound, wait), o);
    const std::string refusal = reconnect_refusal(a);
    if (!refusal.empty())
        throw verb_error("--reconnect: " + refusal, EXIT_USAGE);
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(o.reconnect_s * 1000));
    // The decorators sit above: a capture and an emulated link go on across
    // the reconnections.
    return wrap_transport(open_reconnecting(a, limit, reconnect_hooks{link_lost, link_back, std::move(bound)}, wait),
                          o);
}

void endpoint::link_lost(const std::string& why)
{
    endpoint* self = _endpoint;
    if (self == nullptr)
        return;
    link_change change{false, why, 0};
    {
        std::lock_guard<std::mutex> lock(self->state_mutex_);
        self->link_up_ = false;
        change.generation = ++self->generation_;
    }
    // The generation moved first, so that a send this fails can tell why.
    // The reset waits for a delivery the stack is making (a message whose
    // last packet came just before the end): the verb hears of the loss
    // after it, and drops only what the old link really left unfinished.
    Orvex_Stub_SetParam(0, CMD_SESSION_RESET_LINK, 0, 0);
    if (self->on_link_)
        self->on_link_(change);
    self->state_changed_.notify_all();
}

void endpoint::link_back()
{
    endpoint* self = _endpoint;
    if (self == nullptr)
        return;
    link_change change{true, std::string(), 0};
    self->echo_.restart();
    {
        std::lock_guard<std::mutex> lock(self->state_mutex_);
        self->link_up_ = true;
        change.generation = self->generation_;
    }
    if (self->on_link_)
        self->on_link_(change);
    self->state_changed_.notify_all();
}

std::uint64_t endpoint::link_generation() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return generation_;
}

bool endpoint::wait_link_up(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(state_mutex_);
    state_changed_.wait_for(lock, limit, [this] { return link_up_ || ended_.has_value(); });
    return link_up_ && !ended_;
}

endpoint& endpoint::start(transport_ptr t, const common_options& o, delivery_fn on_delivery, end_fn on_end,
                          link_fn on_link)
{
    if (_endpoint != nullptr)
        throw verb_error("the stack is already started in this program", EXIT_FAILED);
    _endpoint = new endpoint(std::move(t), std::move(on_delivery), std::move(on_end));
    _endpoint->on_link_ = std::move(on_link);
    _endpoint->reconnects_ = o.reconnect_s > 0;
    if (o.trace)
        os_debug_output_set_sink(print_trace_line, nullptr);
    Orvex_Stub_LibStartup(0);
    int registered = E_ERROR;
    with_stdout_aside([](void* result) { *static_cast<int*>(result) = Orvex_Stub_RegisterCallback(on_data, on_event); },
                      &registered, o.verbose || o.trace);
    if (registered != E_OK || Orvex_Stub_SetHookDeviceWrite(write_hook) != 1)
        throw verb_error("the stack did not start (are its libraries beside this program?)", EXIT_UNAVAILABLE);
    if (o.trace && o.trace_level > 0)
        Orvex_Stub_SetParam(0, CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 0, static_cast<unsigned int>(o.trace_level));
    for (const setting& s : o.settings) {
        if (Orvex_Stub_SetParam(0, s.cmd, 0, s.value) != E_OK)
            throw verb_error("--set " + s.name + "=" + std::to_string(s.value) + ": refused by the stack",
                                  EXIT_USAGE);
    }
    _endpoint->reader_ = std::thread([] { _endpoint->read_loop(); });
    return *_endpoint;
}

void endpoint::read_loop()
{
    std::vector<std::uint8_t> buf(kReadBlock);
    link_end how{false, address_ + ": the peer closed the link", EXIT_UNAVAILABLE};
    try {
        for (;;) {
            const std::size_t n = transport_->read(buf.data(), buf.size());
            if (n == 0)
                break;
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                bytes_read_ += n;
            }
            // The stack would take its own frames for the device's.
            if (echo_.read(buf.data(), n)) {
                how = link_end{true,
                               address_ + ": the link returns what this program writes (its own frames came "
                                          "back): a loopback or an echoing server, not a device",
                               EXIT_UNAVAILABLE};
                transport_->close();
                break;
            }
            Orvex_Stub_NotifyReceivedData(nullptr, buf.data(), static_cast<unsigned int>(n), nullptr);
        }
    } catch (const transport_error& e) {
        how = link_end{true, e.what(), exit_code_of(e.kind())};
    }
    finish(how);
    std::lock_guard<std::mutex> lock(state_mutex_);
    reader_exited_ = true;
    state_changed_.notify_all();
}

void endpoint::finish(const link_end& how)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (ended_)
            return;
        ended_ = how;
    }
    state_changed_.notify_all();
    if (on_end_)
        on_end_(how);
}

int endpoint::write_hook(::device*, const void* buf, unsigned int nbyte, unsigned int*)
{
    endpoint* self = _endpoint;
    if (self == nullptr)
        return -1;
    try {
        std::lock_guard<std::mutex> lock(self->write_mutex_);
        self->transport_->write(static_cast<const std::uint8_t*>(buf), nbyte);
        self->bytes_written_ += nbyte;
        self->echo_.wrote(static_cast<const std::uint8_t*>(buf), nbyte);
        return static_cast<int>(nbyte);
    } catch (const transport_error& e) {
        // A link that cannot be written is over: say so once, and end it.
        self->finish(link_end{true, e.what(), exit_code_of(e.kind())});
        self->transport_->close();
        return -1;
    }
}

int endpoint::on_data(const std::uint64_t tag, const void* buf, const unsigned int nbytes, std::uintptr_t dwData)
{
    if (_endpoint != nullptr && _endpoint->on_delivery_)
        _endpoint->on_delivery_(classify(tag, buf, nbytes, dwData));
    return 0;
}

int endpoint::send(unsigned id, const std::uint8_t* data, std::size_t n, const mac_address& local,
                   const mac_address& dest, send_mode mode)
{
    SendOption_T option{ORVEX_SEND_OPTION_SIZE, 0, 0, 1, 0};
    switch (mode) {
    case send_mode::wait:
        break;
    case send_mode::no_wait:
        option.u32Wait = 0;
        break;
    case send_mode::raw:
        option.u32SkipP2Protocol = 1;
        break;
    case send_mode::bare:
        option.u32SkipP2Protocol = 1;
        option.u32SkipP1Protocol = 1;
        break;
    }
    return Orvex_Stub_SendData(0, id, data, static_cast<unsigned int>(n), local.data(), dest.data(), &option);
}

bool endpoint::wait_ended(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(state_mutex_);
    return state_changed_.wait_for(lock, limit, [this] { return ended_.has_value(); });
}

std::optional<link_end> endpoint::ended() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return ended_;
}

void endpoint::stop(std::chrono::milliseconds limit)
{
    transport_->close();
    std::unique_lock<std::mutex> lock(state_mutex_);
    const bool exited = state_changed_.wait_for(lock, limit, [this] { return reader_exited_; });
    lock.unlock();
    if (!reader_.joinable())
        return;
    if (exited)
        reader_.join();
    else
        reader_.detach();
}

std::uint64_t endpoint::bytes_written() const
{
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(write_mutex_));
    return bytes_written_;
}

std::uint64_t endpoint::bytes_read() const
{
    std::lock_guard<std::mutex> lock(state_mutex_);
    return bytes_read_;
}

} // namespace orvex::tool
