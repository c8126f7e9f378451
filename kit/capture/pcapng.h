// Wire captures in pcapng: one section, one interface of the user link type
// 147, one enhanced packet block per transport block (one write or one
// read), microsecond time stamps, the direction in the block's flags.
#ifndef ORVEX_KIT_CAPTURE_PCAPNG_H
#define ORVEX_KIT_CAPTURE_PCAPNG_H

#include <chrono>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace orvex::capture {

inline constexpr std::uint16_t kLinkTypeUser0 = 147;

// Seen from the program that runs the stack.
enum class direction { inbound, outbound };

// Writes a capture as the program runs. Every block is written whole and
// flushed before write_block returns, so a program killed at any point
// leaves a file that reads up to its last block. Thread-safe.
class capture_writer {
public:
    // Writes into `sink`, which must outlive the writer.
    explicit capture_writer(std::ostream& sink, const std::string& interface_name = "orvex");
    // Creates (truncates) the file; throws transport_error (failure::io) when
    // it cannot be opened.
    static std::shared_ptr<capture_writer> open(const std::string& path, const std::string& interface_name = "orvex");

    // One transport block with the current time.
    void write_block(direction dir, const std::uint8_t* data, std::size_t len);
    // The same with a given time stamp (microseconds since 1970).
    void write_block(direction dir, const std::uint8_t* data, std::size_t len, std::uint64_t timestamp_us);

    // False once a write to the sink failed; later blocks are dropped.
    bool good() const;

private:
    capture_writer(std::unique_ptr<std::ofstream> file, const std::string& interface_name);
    void write_headers(const std::string& interface_name);
    void emit(const std::vector<std::uint8_t>& block);
    std::uint64_t now_us() const;

    std::unique_ptr<std::ofstream> file_;
    std::ostream& sink_;
    mutable std::mutex mutex_;
    bool good_ = true;
    // Wall time at start plus the monotonic clock since, so time stamps never
    // step backwards when the system clock is set.
    std::uint64_t start_us_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// A transport that records what passes through `inner`: writes as outbound,
// reads as inbound. Stacked outside another decorator (the link emulator)
// it shows what the stack sent and received; inside, what crossed the wire.
tool::transport_ptr make_capture(tool::transport_ptr inner, std::shared_ptr<capture_writer> writer);

// A capture that cannot be read: what is wrong and where.
class capture_format_error : public std::runtime_error {
public:
    explicit capture_format_error(const std::string& message) : std::runtime_error(message) {}
};

struct capture_packet {
    std::uint64_t number = 0;       // 1-based, counting packet blocks of every interface
    std::uint64_t timestamp_us = 0; // microseconds since 1970
    bool has_direction = false;
    direction dir = direction::inbound;
    std::uint32_t interface_id = 0;
    std::uint16_t link_type = 0;
    std::vector<std::uint8_t> data;
};

// Reads enhanced packet blocks from a pcapng stream in either byte order;
// blocks of other kinds are skipped.
class pcapng_reader {
public:
    explicit pcapng_reader(std::istream& in) : in_(in) {}
    // The next packet; false at a clean end of the file. Throws
    // capture_format_error for a damaged or truncated file.
    bool next(capture_packet& packet);

private:
    struct interface_info {
        std::uint16_t link_type = 0;
        // Time stamp units per second.
        std::uint64_t units_per_second = 1000000;
    };
    bool read_block(std::uint32_t& type, std::vector<std::uint8_t>& body);
    std::uint16_t u16(const std::uint8_t* p) const;
    std::uint32_t u32(const std::uint8_t* p) const;
    void section_header(const std::vector<std::uint8_t>& body);
    void interface_description(const std::vector<std::uint8_t>& body);
    void enhanced_packet(const std::vector<std::uint8_t>& body, capture_packet& packet);

    std::istream& in_;
    std::uint64_t offset_ = 0;
    bool in_section_ = false;
    bool big_endian_ = false;
    std::vector<interface_info> interfaces_;
    std::uint64_t packets_ = 0;
};

} // namespace orvex::capture

#endif
