// The standard input and output as one link, for pipes and remote shells.
#include <windows.h>

#include <cstdio>
#include <io.h>

#include <atomic>
#include <mutex>

#include "transport/address.h"

namespace orvex::tool {

namespace {

std::string last_error_text()
{
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                   sizeof text, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

class stdio_transport : public transport {
public:
    explicit stdio_transport(std::string address)
        : address_(std::move(address)), in_(GetStdHandle(STD_INPUT_HANDLE))
    {
        // The link keeps standard output to itself: whatever else this
        // program prints there goes to stderr instead. The C runtime's
        // descriptor 1 owns the output handle and _dup2 closes it, so the
        // link writes through a copy taken first.
        std::fflush(stdout);
        if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &out_, 0,
                             FALSE, DUPLICATE_SAME_ACCESS))
            throw transport_error(address_ + ": cannot take standard output: " + last_error_text(), failure::io);
        _dup2(_fileno(stderr), _fileno(stdout));
        SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    }

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        if (closed_)
            return 0;
        DWORD got = 0;
        if (!ReadFile(in_, buf, static_cast<DWORD>(cap), &got, nullptr)) {
            const DWORD e = GetLastError();
            if (closed_ || e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED)
                return 0;
            throw transport_error(address_ + ": read failed: " + last_error_text(), failure::io);
        }
        return closed_ ? 0 : got;
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (closed_)
            throw transport_error(address_ + ": write after close", failure::io);
        while (len > 0) {
            DWORD put = 0;
            if (!WriteFile(out_, data, static_cast<DWORD>(len), &put, nullptr))
                throw transport_error(address_ + ": write failed: " + last_error_text(), failure::io);
            data += put;
            len -= put;
        }
    }

    void close() override
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        if (closed_.exchange(true))
            return;
        CloseHandle(out_);
        // Ends a read blocked in another thread.
        CancelIoEx(in_, nullptr);
    }

    std::string address() const override { return address_; }

private:
    std::string address_;
    HANDLE in_;
    HANDLE out_ = INVALID_HANDLE_VALUE;
    std::mutex write_mutex_;
    std::atomic<bool> closed_{false};
};

} // namespace

transport_ptr open_stdio(const address& a) { return std::make_unique<stdio_transport>(a.text); }

} // namespace orvex::tool
