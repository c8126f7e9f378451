// pcapng writer, reader and the recording transport.
#include "capture/pcapng.h"
#include "endpoint/files.h"

#include <cerrno>
#include <cstring>

namespace orvex::capture {

namespace {

// Turns transport traffic into pcapng blocks and pcapng streams back into packets. capture_writer
// puts out a section header and an interface block on construction, then one enhanced packet block
// per write_block call, each assembled in its own block_builder before the mutex is taken for
// output. capture_transport wraps another transport and feeds the writer from its read and write.
// On the reading side, next pulls blocks through read_block, which settles the byte order, and
// passes them to the matching parser. A section header must come first, then the interfaces that
// packets refer to by number.
constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint16_t kOptEnd = 0;
constexpr std::uint16_t kOptShbUserAppl = 4;
constexpr std::uint16_t kOptIfName = 2;
constexpr std::uint16_t kOptIfTsresol = 9;
constexpr std::uint16_t kOptEpbFlags = 2;
// Largest block the reader accepts: a transport block is far smaller, and a
// damaged length must not make it allocate without bound.
constexpr std::uint32_t kMaxBlock = 64u << 20;

// Blocks are written little-endian whatever the host.
struct block_builder {
    // Starts at the block's type field, so the size is also the offset within the block; pad and
    // finish rely on this, and a builder serves one block only.
    std::vector<std::uint8_t> bytes;
    void u16(std::uint16_t v)
    {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // Low half first, and u16 puts the low byte first: 0x1A2B3C4D goes out as 4D 3C 2B 1A.
    void u32(std::uint32_t v)
    {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void raw(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void pad()
    {
        while (bytes.size() % 4 != 0)
            bytes.push_back(0);
    }
    // The length field holds n without the padding: a 5-byte value is stored as length 5 in 8
    // bytes. With n zero nothing is copied, so kOptEnd can pass a null pointer.
    void option(std::uint16_t code, const void* p, std::size_t n)
    {
        u16(code);
        u16(static_cast<std::uint16_t>(n));
        raw(p, n);
        pad();
    }
    // Must come first in an empty builder, because finish patches the length at the fixed offset
    // 4.
    void begin(std::uint32_t type)
    {
        u32(type);
        u32(0); // total length, patched by finish
    }
    // Call last, on padded contents. The added 4 is the trailing length itself, which is not yet
    // in bytes when the size is taken.
    void finish()
    {
        const auto total = static_cast<std::uint32_t>(bytes.size() + 4);
        u32(total);
        for (int i = 0; i < 4; ++i)
            bytes[4 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    }
};

std::uint64_t wall_clock_us()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The offset is printed in decimal: 44 gives "at byte 44".
std::string hex_offset(std::uint64_t offset)
{
    return "at byte " + std::to_string(offset);
}

} // namespace

// ---- Writer

capture_writer::capture_writer(std::ostream& sink, const std::string& interface_name)
    : sink_(sink), start_us_(wall_clock_us()), start_(std::chrono::steady_clock::now())
{
    write_headers(interface_name);
}

// file_ is declared before sink_ in the class and so is initialised first; with the members
// swapped, sink_ would be bound through a pointer that does not exist yet.
capture_writer::capture_writer(std::unique_ptr<std::ofstream> file, const std::string& interface_name)
    : file_(std::move(file)), sink_(*file_), start_us_(wall_clock_us()), start_(std::chrono::steady_clock::now())
{
    write_headers(interface_name);
}

std::shared_ptr<capture_writer> capture_writer::open(const std::string& path, const std::string& interface_name)
{
    auto file = std::make_unique<std::ofstream>(tool::file_path(path), std::ios::binary | std::ios::trunc);
    if (!*file)
        throw tool::transport_error("cannot create capture file " + path + ": " + std::strerror(errno),
                                    tool::failure::io);
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<capture_writer>(new capture_writer(std::move(file), interface_name));
}

void capture_writer::write_headers(const std::string& interface_name)
{
    block_builder shb;
    shb.begin(kSectionHeader);
    shb.u32(kByteOrderMagic);
    shb.u16(1); // version 1.0
    shb.u16(0);
    shb.u32(0xFFFFFFFF); // section length not given
    shb.u32(0xFFFFFFFF);
    const std::string appl = "orvex";
    shb.option(kOptShbUserAppl, appl.data(), appl.size());
    shb.option(kOptEnd, nullptr, 0);
    // Comes to 44 bytes: 24 before the options, 12 for the name (4 plus 5 padded to 8), 4 for the
    // end option and 4 for the trailing length.
    shb.finish();

    block_builder idb;
    idb.begin(kInterfaceDescription);
    idb.u16(kLinkTypeUser0);
    idb.u16(0);
    idb.u32(0); // no snap length: every block is kept whole
    idb.option(kOptIfName, interface_name.data(), interface_name.size());
    idb.option(kOptEnd, nullptr, 0);
    idb.finish();

    std::lock_guard<std::mutex> lock(mutex_);
    emit(shb.bytes);
    emit(idb.bytes);
}

std::uint64_t capture_writer::now_us() const
{
    using namespace std::chrono;
    // A block written 250 ms after a start at 1000000 is stamped 1250000.
    return start_us_ +
           static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now() - start_).count());
}

void capture_writer::write_block(direction dir, const std::uint8_t* data, std::size_t len)
{
    write_block(dir, data, len, now_us());
}

void capture_writer::write_block(direction dir, const std::uint8_t* data, std::size_t len, std::uint64_t timestamp_us)
{
    block_builder epb;
    // Around the data go 28 bytes in front, 8 for the flags option, 4 for the end option and 4 for
    // the trailing length, plus up to 3 of padding: 47 at most, so one allocation is enough. With
    // 5 data bytes the block is 52 long.
    epb.bytes.reserve(len + 48);
    epb.begin(kEnhancedPacket);
    epb.u32(0); // the one interface
    // The high half goes first even though each half is little-endian; enhanced_packet joins them
    // in the same order.
    epb.u32(static_cast<std::uint32_t>(timestamp_us >> 32));
    epb.u32(static_cast<std::uint32_t>(timestamp_us));
    // Captured length, then original length; they are equal because nothing is cut.
    epb.u32(static_cast<std::uint32_t>(len));
    epb.u32(static_cast<std::uint32_t>(len));
    // An empty write still makes a packet block, and data may then be null.
    if (len != 0)
        epb.raw(data, len);
    epb.pad();
    // Bits 0-1 of the flags word: 01 inbound, 10 outbound.
    const std::uint32_t flags = dir == direction::inbound ? 1u : 2u;
    std::uint8_t flag_bytes[4];
    for (int i = 0; i < 4; ++i)
        flag_bytes[i] = static_cast<std::uint8_t>(flags >> (8 * i));
    epb.option(kOptEpbFlags, flag_bytes, 4);
    epb.option(kOptEnd, nullptr, 0);
    epb.finish();
    std::lock_guard<std::mutex> lock(mutex_);
    emit(epb.bytes);
}

// The caller must hold mutex_, which guards both good_ and the sink; locking here again would lock
// a std::mutex twice in one thread.
void capture_writer::emit(const std::vector<std::uint8_t>& block)
{
    // good_ never returns to true, so no block is appended after one that may have been cut short.
    if (!good_)
        return;
    sink_.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    sink_.flush();
    good_ = static_cast<bool>(sink_);
}

bool capture_writer::good() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return good_;
}

// ---- Recording transport

namespace {

// Passes each call on to inner_ and records the two that carry data. The writer is shared, so it
// stays alive while any transport still records into it.
class capture_transport : public tool::transport {
public:
    capture_transport(tool::transport_ptr inner, std::shared_ptr<capture_writer> writer)
        : inner_(std::move(inner)), writer_(std::move(writer))
    {
    }

    std::size_t read(std::uint8_t* buf, std::size_t cap) override
    {
        // The bytes and their count are known only after this returns; if it throws, or returns 0,
        // no block is recorded.
        const std::size_t n = inner_->read(buf, cap);
        if (n != 0)
            writer_->write_block(direction::inbound, buf, n);
        return n;
    }

    void write(const std::uint8_t* data, std::size_t len) override
    {
        // Recorded before it goes out, so an answer that comes back at once
        // cannot be stamped before the block it answers.
        writer_->write_block(direction::outbound, data, len);
        // When this throws, the block is already in the capture, which therefore shows the
        // attempt.
        inner_->write(data, len);
    }

    void close() override { inner_->close(); }
    std::string address() const override { return inner_->address(); }

private:
    tool::transport_ptr inner_;
    std::shared_ptr<capture_writer> writer_;
};

} // namespace

tool::transport_ptr make_capture(tool::transport_ptr inner, std::shared_ptr<capture_writer> writer)
{
    return std::make_unique<capture_transport>(std::move(inner), std::move(writer));
}

// ---- Reader

std::uint16_t pcapng_reader::u16(const std::uint8_t* p) const
{
    return big_endian_ ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t pcapng_reader::u32(const std::uint8_t* p) const
{
    // Each byte is widened before the shift, since a promoted int could overflow when shifted by
    // 24.
    if (big_endian_)
        return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// Reads one whole block: its type and the bytes between the leading and
// the trailing length. False at a clean end of the stream.
bool pcapng_reader::read_block(std::uint32_t& type, std::vector<std::uint8_t>& body)
{
    std::uint8_t head[12];
    in_.read(reinterpret_cast<char*>(head), 8);
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (got == 0)
        return false;
    // offset_ advances only after a complete block, so this is the offset of the block's first
    // byte in every message below.
    const std::uint64_t at = offset_;
    if (got < 8)
        throw capture_format_error("capture truncated " + hex_offset(at) + ": a block header is cut off");
    std::size_t head_len = 8;
    // Compared as raw bytes because the order is still unknown; this type reads the same forwards
    // and backwards, so one test serves both orders.
    const bool section = head[0] == 0x0A && head[1] == 0x0D && head[2] == 0x0D && head[3] == 0x0A;
    if (section) {
        // The section's byte order is known only from the magic that follows.
        in_.read(reinterpret_cast<char*>(head + 8), 4);
        if (in_.gcount() < 4)
            throw capture_format_error("capture truncated " + hex_offset(at) + ": a section header is cut off");
        head_len = 12;
        if (head[8] == 0x4D && head[9] == 0x3C && head[10] == 0x2B && head[11] == 0x1A)
            big_endian_ = false;
        else if (head[8] == 0x1A && head[9] == 0x2B && head[10] == 0x3C && head[11] == 0x4D)
            big_endian_ = true;
        else
            throw capture_format_error("not a pcapng capture " + hex_offset(at) + ": bad byte-order magic");
    } else if (!in_section_) {
        throw capture_format_error("not a pcapng capture: it does not start with a section header block");
    }
    type = u32(head);
    // Must follow the magic check: a new section may switch the byte order, and its length has to
    // be read in the new one.
    const std::uint32_t total = u32(head + 4);
    // The length covers the whole block, so 12 is an empty one, while a section header with its
    // magic needs at least 16. Passing this check also keeps the subtraction below from wrapping.
    if (total < 12 || total % 4 != 0 || total < head_len + 4 || total > kMaxBlock)
        throw capture_format_error("damaged capture " + hex_offset(at) + ": block length " + std::to_string(total));
    // Puts a section header's magic, already consumed, at the front of body, so section_header
    // finds the version at offset 4. For other blocks body starts empty.
    body.assign(head + 8, head + head_len);
    const std::size_t rest = total - head_len;
    const std::size_t keep = body.size();
    body.resize(keep + rest);
    in_.read(reinterpret_cast<char*>(body.data() + keep), static_cast<std::streamsize>(rest));
    if (static_cast<std::size_t>(in_.gcount()) < rest)
        throw capture_format_error("capture truncated " + hex_offset(at) + ": a block of " + std::to_string(total) +
                                   " bytes is cut off");
    // The bytes just read end with the second copy of the length, which is compared here and then
    // cut off.
    if (u32(body.data() + body.size() - 4) != total)
        throw capture_format_error("damaged capture " + hex_offset(at) + ": block lengths disagree");
    body.resize(body.size() - 4);
    offset_ += total;
    return true;
}

void pcapng_reader::section_header(const std::vector<std::uint8_t>& body)
{
    if (body.size() < 16)
        throw capture_format_error("damaged capture: section header too short");
    const std::uint16_t major = u16(body.data() + 4);
    if (major != 1)
        throw capture_format_error("unsupported pcapng version " + std::to_string(major));
    // Set only once the version is accepted; from then on read_block lets other block types
    // through.
    in_section_ = true;
    interfaces_.clear(); // interface numbers start again in every section
}

void pcapng_reader::interface_description(const std::vector<std::uint8_t>& body)
{
    if (body.size() < 8)
        throw capture_format_error("damaged capture: interface description too short");
    interface_info info;
    info.link_type = u16(body.data());
    std::size_t p = 8;
    while (p + 4 <= body.size()) {
        const std::uint16_t code = u16(body.data() + p);
        const std::uint16_t len = u16(body.data() + p + 2);
        // An option that runs past the body ends the list quietly, and the values gathered so far
        // are kept.
        if (code == kOptEnd || p + 4 + len > body.size())
            break;
        if (code == kOptIfTsresol && len >= 1) {
            const std::uint8_t r = body[p + 4];
            // The top bit selects base 2 instead of 10: 9 means 10^9 units per second, 0x8A means
            // 2^10.
            const unsigned exponent = r & 0x7F;
            std::uint64_t units = 1;
            // The bound on units keeps the product within 64 bits: the last decimal step goes from
            // 10^18 to 10^19.
            for (unsigned i = 0; i < exponent && units < (1ull << 60); ++i)
                units *= (r & 0x80) ? 2 : 10;
            info.units_per_second = units;
        }
        // Skips the 4-byte option header and the padded value, so a length of 5 advances p by 12.
        p += 4 + ((len + 3u) & ~3u);
    }
    interfaces_.push_back(info);
}

// The checks come before packet or packets_ is changed, so a rejected block alters neither, and
// the messages use the number the packet would have had.
void pcapng_reader::enhanced_packet(const std::vector<std::uint8_t>& body, capture_packet& packet)
{
    if (body.size() < 20)
        throw capture_format_error("damaged capture: packet block too short (packet " +
                                   std::to_string(packets_ + 1) + ")");
    const std::uint32_t id = u32(body.data());
    if (id >= interfaces_.size())
        throw capture_format_error("damaged capture: packet " + std::to_string(packets_ + 1) +
                                   " names interface " + std::to_string(id) + ", which is not described");
    const std::uint64_t ts = static_cast<std::uint64_t>(u32(body.data() + 4)) << 32 | u32(body.data() + 8);
    const std::uint32_t captured = u32(body.data() + 12);
    const std::size_t padded = (static_cast<std::size_t>(captured) + 3) & ~std::size_t{3};
    // captured is tested as well as padded, because rounding up could wrap to 0 where size_t has
    // 32 bits.
    if (captured > body.size() - 20 || padded > body.size() - 20)
        throw capture_format_error("damaged capture: packet " + std::to_string(packets_ + 1) +
                                   " is longer than its block");
    // Clears what the previous call left, so a packet without a flags option does not inherit a
    // direction.
    packet = capture_packet{};
    packet.number = ++packets_;
    packet.interface_id = id;
    packet.link_type = interfaces_[id].link_type;
    const std::uint64_t units = interfaces_[id].units_per_second;
    // Other units are scaled: 5000000000 at 10^9 per second gives 5000000. units is at least 1, so
    // the division is defined.
    packet.timestamp_us = units == 1000000 ? ts : static_cast<std::uint64_t>(static_cast<long double>(ts) * 1e6L / units);
    packet.data.assign(body.begin() + 20, body.begin() + 20 + captured);
    std::size_t p = 20 + padded;
    while (p + 4 <= body.size()) {
        const std::uint16_t code = u16(body.data() + p);
        const std::uint16_t len = u16(body.data() + p + 2);
        if (code == kOptEnd || p + 4 + len > body.size())
            break;
        if (code == kOptEpbFlags && len == 4) {
            const std::uint32_t flags = u32(body.data() + p + 4);
            // With both bits clear or both set no direction is given, and has_direction stays
            // false.
            if ((flags & 3u) == 1u || (flags & 3u) == 2u) {
                packet.has_direction = true;
                packet.dir = (flags & 3u) == 1u ? direction::inbound : direction::outbound;
            }
        }
        p += 4 + ((len + 3u) & ~3u);
    }
}

bool pcapng_reader::next(capture_packet& packet)
{
    std::uint32_t type = 0;
    std::vector<std::uint8_t> body;
    // One call may consume several blocks, updating the section and interface state on the way to
    // the next packet.
    while (read_block(type, body)) {
        if (type == kSectionHeader)
            section_header(body);
        else if (type == kInterfaceDescription)
            interface_description(body);
        else if (type == kEnhancedPacket) {
            enhanced_packet(body, packet);
            return true;
        }
        // Any other block (statistics, name resolution, custom) is skipped.
    }
    return false;
}

} // namespace orvex::capture
