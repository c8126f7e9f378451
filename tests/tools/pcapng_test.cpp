// The capture file's reader and writer, and the decoder on small exchanges
// built byte by byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "decode/decoder.h"
#include "handmade_frames.h"
#include "capture/pcapng.h"

namespace cap = orvex::capture;
using Bytes = std::vector<std::uint8_t>;

namespace {

using handmade::session_frame;
using test_bytes::put_le16;

// The task size is the payload length times the count, so the message is taken to consist of equal
// packets: 150 bytes with a count of 2 declare 300.
Bytes data_packet(unsigned task, unsigned id, unsigned count, const Bytes& payload)
{
    return session_frame(3, static_cast<unsigned>(payload.size()), task, id, count,
                         static_cast<std::uint32_t>(payload.size() * count), payload);
}

// An acknowledgement has no payload and a task size of 0. The 16 sits where data_packet puts the
// payload length, and the decoder reports it as the record's tid.
Bytes ack(unsigned task, unsigned id, unsigned count) { return session_frame(1, 16, task, id, count, 0); }

// Physical data frames of at most `piece` bytes carrying `bytes`, joined.
Bytes physical(const Bytes& bytes, std::size_t piece = 244)
{
    // The result is one flat run of bytes, so a caller can flip a byte by its offset or cut the
    // run anywhere, regardless of where the frames end.
    Bytes out;
    for (const Bytes& f : handmade::physical_frames(bytes, piece))
        out.insert(out.end(), f.begin(), f.end());
    return out;
}

Bytes payload(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>('a' + i % 26); // no frame start bytes
    return b;
}

// One block of a test capture. It carries no time, because capture_of assigns the times.
struct Block {
    cap::direction dir;
    Bytes bytes;
};

// Block n, counted from 1, is stamped n milliseconds after the base, as the addition takes effect
// before the value is passed. The round-trip checks rely on this: blocks 1 and 4 lie 3000
// microseconds apart.
std::string capture_of(const std::vector<Block>& blocks)
{
    std::ostringstream s;
    cap::capture_writer w(s, "test");
    std::uint64_t ts = 1'700'000'000'000'000ull;
    for (const auto& b : blocks)
        w.write_block(b.dir, b.bytes.data(), b.bytes.size(), ts += 1000);
    return s.str();
}

struct Decoded {
    std::vector<cap::frame_record> records;
    cap::decode_summary summary;
};

// Runs blocks through the whole path: written as a capture, read back by the reader, then fed to
// the decoder. The callback appends to d by reference, so the records keep the order in which the
// decoder reported them.
Decoded decode(const std::vector<Block>& blocks)
{
    Decoded d;
    cap::capture_decoder decoder({}, [&](const cap::frame_record& r) { d.records.push_back(r); });
    std::istringstream in(capture_of(blocks));
    cap::pcapng_reader reader(in);
    cap::capture_packet p;
    while (reader.next(p))
        decoder.feed(p);
    // The summary is taken only after finish(), once the decoder has been told that no more
    // packets follow.
    decoder.finish();
    d.summary = decoder.summary();
    return d;
}

// Picks the records of one layer and kind and keeps their order, so that index 0 is the earliest
// one reported.
std::vector<cap::frame_record> of(const Decoded& d, cap::frame_layer layer, cap::frame_kind kind)
{
    std::vector<cap::frame_record> out;
    for (const auto& r : d.records)
        if (r.layer == layer && r.kind == kind)
            out.push_back(r);
    return out;
}

// Short names for the directions used by the tests below. DecodesTheRecordedExchangesAsBefore
// declares a local stream that is also called out, which hides this constant there.
constexpr auto out = cap::direction::outbound;
constexpr auto in = cap::direction::inbound;

} // namespace

// The sizes 3, 0 and 5 are not all multiples of four, while pcapng pads packet data to 32 bits.
// The reader must therefore return the captured length and not the padded one: 5 bytes occupy 8 in
// the file.
TEST(CaptureFile, ReadsBackEveryBlockWithItsDirectionTimeAndBytes)
{
    std::ostringstream s;
    {
        cap::capture_writer w(s, "link");
        w.write_block(out, Bytes{1, 2, 3}.data(), 3, 1'000'001);
        // An empty vector's data() may be null, so this also covers a block of length 0 whose
        // pointer may not be used.
        w.write_block(in, Bytes{}.data(), 0, 2'000'002);
        const Bytes five = {9, 8, 7, 6, 5};
        // This time needs more than 32 bits. A pcapng packet block stores it as two 32-bit halves,
        // here 1 and 3, and a reader that lost the upper one would return 3.
        w.write_block(in, five.data(), five.size(), 0x1'0000'0003ull);
    }
    std::istringstream is(s.str());
    cap::pcapng_reader r(is);
    cap::capture_packet p;
    ASSERT_TRUE(r.next(p));
    EXPECT_EQ(p.number, 1u);
    EXPECT_EQ(p.link_type, cap::kLinkTypeUser0);
    EXPECT_TRUE(p.has_direction);
    EXPECT_EQ(p.dir, out);
    EXPECT_EQ(p.timestamp_us, 1'000'001u);
    EXPECT_EQ(p.data, (Bytes{1, 2, 3}));
    ASSERT_TRUE(r.next(p));
    EXPECT_EQ(p.dir, in);
    EXPECT_TRUE(p.data.empty());
    ASSERT_TRUE(r.next(p));
    EXPECT_EQ(p.timestamp_us, 0x1'0000'0003ull);
    EXPECT_EQ(p.data, (Bytes{9, 8, 7, 6, 5}));
    // A clean end of file makes next() return false, whereas a damaged file makes it throw.
    EXPECT_FALSE(r.next(p));
}

// A big-endian section with an unknown block between the interface and the
// packet, and a time resolution of milliseconds.
TEST(CaptureFile, ReadsBigEndianSectionsSkipsUnknownBlocksAndScalesTheTimeResolution)
{
    Bytes f;
    // Appends the highest byte first whatever the machine's own byte order, so the section is
    // big-endian on every build.
    auto be32 = [&](std::uint32_t v) {
        for (int i = 3; i >= 0; --i)
            f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto be16 = [&](unsigned v) {
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v));
    };
    // The section header. The reader learns the byte order from the magic 0x1A2B3C4D, and the
    // section length of all ones means that it is not specified. The comma operator runs the calls
    // from left to right, which keeps the fields in order. Each block's total length stands at
    // both its ends and must be adjusted when a field is added.
    be32(0x0A0D0D0A), be32(28), be32(0x1A2B3C4D), be16(1), be16(0), be32(0xFFFFFFFF), be32(0xFFFFFFFF), be32(28);
    // The interface, with link type 147. Option 9 is the time resolution, and its value 3 means
    // units of 10^-3 seconds. The option is one byte long and padded to four.
    be32(1), be32(32), be16(147), be16(0), be32(0), be16(9), be16(1), f.insert(f.end(), {3, 0, 0, 0}), be16(0),
        be16(0), be32(32);
    // A block of an unknown type can be passed over by its length alone: 16 bytes, of which 4 are
    // the body.
    be32(0x0BAD), be32(16), be32(0xDEADBEEF), be32(16);
    // The packet. Its time of 1500 units is 1500 ms, which the reader must return as 1'500'000
    // microseconds. The two data bytes are padded to four, and option 2 holds the flags, whose low
    // bits with the value 2 mean outbound.
    be32(6), be32(48), be32(0), be32(0), be32(1500), be32(2), be32(2), f.insert(f.end(), {0xAB, 0xCD, 0, 0}),
        be16(2), be16(4), be32(2), be16(0), be16(0), be32(48);
    std::istringstream is(std::string(f.begin(), f.end()));
    cap::pcapng_reader r(is);
    cap::capture_packet p;
    ASSERT_TRUE(r.next(p));
    EXPECT_EQ(p.data, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(p.timestamp_us, 1'500'000u);
    EXPECT_EQ(p.dir, out);
    EXPECT_FALSE(r.next(p));
}

// Two equal blocks are written and only the second is damaged, so the first must still be
// delivered before the error is thrown.
TEST(CaptureFile, ReportsTruncatedAndDamagedFilesAfterTheBlocksBeforeThem)
{
    std::ostringstream s;
    cap::capture_writer w(s);
    const Bytes b(40, 0x55);
    w.write_block(out, b.data(), b.size(), 1);
    w.write_block(out, b.data(), b.size(), 2);
    const std::string whole = s.str();

    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    std::string bad_length = whole;
    bad_length[bad_length.size() - 1] ^= 0x01; // the last block's trailing length
    // Both cuts have to fall behind the first block, since one block is expected to be read.
    // Removing 7 bytes takes the four-byte trailing length and three bytes before it. A change in
    // the size of a written block can move the second cut out of the header.
    const std::vector<Case> cases = {
        {"cut inside the last block", whole.substr(0, whole.size() - 7), "truncated"},
        {"cut inside a block header", whole.substr(0, whole.size() - 80 + 4), "truncated"},
        {"lengths disagree", bad_length, "disagree"},
        {"not a capture", std::string("hello, this is text"), "section header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream is(c.bytes);
        cap::pcapng_reader r(is);
        cap::capture_packet p;
        // Stays empty when nothing is thrown. The search for the expected words then fails, so a
        // missing exception is caught too.
        std::string error;
        std::size_t read = 0;
        try {
            while (r.next(p))
                ++read;
        } catch (const cap::capture_format_error& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Text that is not a capture fails at its very first block, so there is no earlier block
        // to count.
        if (std::string(c.name) != "not a capture") {
            EXPECT_EQ(read, 1u);
        }
    }

    std::istringstream is(whole.substr(0, whole.size() - 7));
    std::ostringstream text, err;
    // decode_capture does not let the format error escape: it returns false, writes the reason to
    // err and still prints the summary for the block it had read.
    EXPECT_FALSE(cap::decode_capture(is, {}, text, err));
    EXPECT_NE(err.str().find("truncated"), std::string::npos);
    EXPECT_NE(text.str().find("summary: packets in 0 out 1"), std::string::npos) << text.str();
}

TEST(CaptureFile, TheRecordingTransportStampsWritesOutboundAndReadsInbound)
{
    // A transport that returns what was written to it: write appends to pending, and read takes up
    // to cap bytes from the front, or 0 when nothing is left. Inside read, the parameter cap hides
    // the namespace alias.
    struct Loop : orvex::tool::transport {
        Bytes pending;
        std::size_t read(std::uint8_t* buf, std::size_t cap) override
        {
            const std::size_t n = std::min(cap, pending.size());
            std::copy_n(pending.begin(), n, buf);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            return n;
        }
        void write(const std::uint8_t* d, std::size_t n) override { pending.insert(pending.end(), d, d + n); }
        void close() override {}
        std::string address() const override { return "loop"; }
    };
    std::ostringstream s;
    auto writer = std::make_shared<cap::capture_writer>(s);
    auto t = cap::make_capture(std::make_unique<Loop>(), writer);
    t->write(Bytes{1, 2, 3, 4}.data(), 4);
    // The buffer is smaller than the four bytes written, so the reads return 3, 1 and 0. Each
    // inbound block must hold the bytes actually returned, not the size asked for.
    std::uint8_t buf[3];
    EXPECT_EQ(t->read(buf, 3), 3u);
    EXPECT_EQ(t->read(buf, 3), 1u);
    EXPECT_EQ(t->read(buf, 3), 0u); // nothing recorded for the end of the stream
    EXPECT_EQ(t->address(), "loop");

    std::istringstream is(s.str());
    cap::pcapng_reader r(is);
    cap::capture_packet p;
    std::vector<std::pair<cap::direction, Bytes>> seen;
    while (r.next(p))
        seen.emplace_back(p.dir, p.data);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(out, Bytes{1, 2, 3, 4}));
    EXPECT_EQ(seen[1], std::make_pair(in, Bytes{1, 2, 3}));
    EXPECT_EQ(seen[2], std::make_pair(in, Bytes{4}));
}

// A program killed at any point leaves every block it wrote: each is on
// disk before write_block returns, with the writer still open.
TEST(CaptureFile, EveryBlockIsInTheFileBeforeTheWriteReturns)
{
    // The clock's count goes into the file name to keep runs that share the temporary folder from
    // using the same file.
    const auto unique = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string path =
        (std::filesystem::temp_directory_path() / ("orvex-capture-" + std::to_string(unique) + ".pcapng")).string();
    auto writer = cap::capture_writer::open(path);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const Bytes b(i * 10u, i);
        writer->write_block(i % 2 ? in : out, b.data(), b.size());
        // The file is opened anew in each round while the writer still holds it, so only what has
        // really left the writer's buffers is counted.
        std::ifstream file(path, std::ios::binary);
        cap::pcapng_reader r(file);
        cap::capture_packet p;
        std::size_t n = 0;
        while (r.next(p))
            ++n;
        EXPECT_EQ(n, i);
        // The last call of next() returned false and must have left p alone, so p still holds the
        // newest block: i * 10 bytes of the value i.
        EXPECT_EQ(p.data, b);
    }
    EXPECT_TRUE(writer->good());
    // The writer is released before the removal, because Windows does not normally delete a file
    // that is still open.
    writer.reset();
    std::filesystem::remove(path);
    // open() must report a folder that does not exist by throwing; it is not expected to create
    // it.
    EXPECT_THROW(cap::capture_writer::open(path + "/no/such/folder/x.pcapng"), orvex::tool::transport_error);
}

// Writes come from the stack's threads and reads from the reader thread at
// once: every block must come back whole, each thread's in its order.
TEST(CaptureFile, KeepsBlocksFromConcurrentWritersWhole)
{
    std::ostringstream s;
    cap::capture_writer w(s);
    // With 300 blocks for each thread, the one-byte block number wraps: block 256 carries 0. The
    // check below casts its own count in the same way, so the wrap does no harm.
    constexpr int kThreads = 4, kBlocks = 300;
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run; the writer is
    // shared by reference, which is the point of the test.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&w, t] {
            for (int i = 0; i < kBlocks; ++i) {
                // The first byte numbers the block, the others name the thread.
                Bytes block(static_cast<std::size_t>(2 + (i * 37 + t) % 300), static_cast<std::uint8_t>(t));
                // The length is at least 2, so the number and at least one byte naming the thread
                // are there. As 37 and 300 have no common factor, each thread uses every length
                // from 2 to 301 once.
                block[0] = static_cast<std::uint8_t>(i);
                w.write_block(t % 2 ? out : in, block.data(), block.size());
            }
        });
    // All threads must have ended before s.str() is read, as the stream itself has no lock.
    for (auto& t : threads)
        t.join();
    std::istringstream is(s.str());
    cap::pcapng_reader r(is);
    cap::capture_packet p;
    int next[kThreads] = {};
    int total = 0;
    while (r.next(p)) {
        // These two assertions guard the accesses after them: the first the read of data[1], the
        // second the index into next.
        ASSERT_GE(p.data.size(), 2u);
        const int t = p.data[1];
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(p.dir, t % 2 ? out : in);
        EXPECT_EQ(p.data[0], static_cast<std::uint8_t>(next[t]++)) << "thread " << t;
        for (std::size_t k = 1; k < p.data.size(); ++k)
            ASSERT_EQ(p.data[k], t);
        ++total;
    }
    EXPECT_EQ(total, kThreads * kBlocks);
}

// A two-packet message out, cut into physical frames of 100 bytes; the
// acknowledgements come back in reads that split frames anywhere.
TEST(CaptureDecoder, FollowsFramesAcrossBlocksAndPairsPacketsWithTheirAcknowledgements)
{
    Bytes acks = physical(ack(5, 0, 2));
    const Bytes second_ack = physical(ack(5, 1, 2));
    acks.insert(acks.end(), second_ack.begin(), second_ack.end());
    std::vector<Block> blocks;
    for (unsigned id = 0; id < 2; ++id) {
        const Bytes frames = physical(data_packet(5, id, 2, payload(150)), 100);
        blocks.push_back({out, frames});
    }
    Bytes garbage = {'x', 'y', 'z'};
    Bytes back = garbage;
    back.insert(back.end(), acks.begin(), acks.end());
    // The cuts ignore the frames. This piece holds the three garbage bytes and the first seven of
    // an acknowledgement, so the decoder has to keep a partial frame until the next inbound block.
    blocks.push_back({in, Bytes(back.begin(), back.begin() + 10)});
    blocks.push_back({in, Bytes(back.begin() + 10, back.begin() + 47)});
    blocks.push_back({in, Bytes(back.begin() + 47, back.end())});

    const Decoded d = decode(blocks);
    // In the summary's arrays, index 1 is outbound and index 0 inbound.
    EXPECT_EQ(d.summary.physical_frames[1], 4u); // 170 bytes each: 100 + 70
    EXPECT_EQ(d.summary.physical_frames[0], 2u);
    EXPECT_EQ(d.summary.session_frames[1], 2u);
    EXPECT_EQ(d.summary.session_frames[0], 2u);
    EXPECT_EQ(d.summary.stray_bytes[0], 3u);
    EXPECT_EQ(d.summary.checksum_failures, 0u);
    EXPECT_EQ(d.summary.messages_completed, 1u);
    ASSERT_EQ(d.summary.round_trips_us.size(), 2u);

    const auto data = of(d, cap::frame_layer::session, cap::frame_kind::data);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].packet, 2u);
    EXPECT_EQ(data[1].task_id, 5u);
    EXPECT_EQ(data[1].packet_id, 1u);
    EXPECT_EQ(data[1].packet_count, 2u);
    EXPECT_EQ(data[1].length, 150u);
    EXPECT_EQ(data[1].task_size, 300u);
    const auto ctrl = of(d, cap::frame_layer::session, cap::frame_kind::control);
    ASSERT_EQ(ctrl.size(), 2u);
    // The first acknowledgement ends in the second inbound block (packet 4).
    EXPECT_EQ(ctrl[0].packet, 4u);
    EXPECT_EQ(ctrl[0].tid, 16u);
    EXPECT_EQ(ctrl[0].round_trip_us, 3000); // packet 1 at +1 ms, packet 4 at +4 ms
    EXPECT_EQ(ctrl[1].packet, 5u);
    // Packet 2 was sent at +2 ms and its acknowledgement was complete in packet 5 at +5 ms.
    // Pairing it with packet 1 instead would give 4000.
    EXPECT_EQ(ctrl[1].round_trip_us, 3000);
    EXPECT_NE(format_text(ctrl[0], 0).find("ack"), std::string::npos);
}

// Each case flips one bit in the first of two equal frames and expects exactly one failure,
// reported by the layer whose checksum covers that byte.
TEST(CaptureDecoder, ReportsEveryChecksumFailureTheParsersPassOverWithItsReason)
{
    struct Case {
        const char* name;
        std::size_t flip_at; // byte of the physical frame
        cap::frame_layer layer;
        const char* reason;
    };
    // Physical header (address) and session payload; the physical payload
    // checksum does not cover the latter, the session one does.
    const std::vector<Case> cases = {
        {"physical header", 5, cap::frame_layer::physical, "header checksum"},
        {"session payload", 12 + 16 + 3, cap::frame_layer::session, "checksum"},
        {"session header", 12 + 7, cap::frame_layer::session, "checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With 60 bytes of payload the session frame fits into a single physical frame, so the
        // offsets can be counted from its start: 12 bytes of physical header, then 16 of session
        // header. Offset 31 is thus the fourth payload byte.
        Bytes first = physical(data_packet(2, 0, 1, payload(60)));
        first[c.flip_at] ^= 0x04;
        const Bytes second = physical(data_packet(2, 0, 1, payload(60)));
        const Decoded d = decode({{in, first}, {in, second}});
        EXPECT_EQ(d.summary.checksum_failures, 1u);
        std::vector<cap::frame_record> bad;
        // Stray records are left out whatever their checksum fields say, since bytes of a rejected
        // frame may turn up as strays.
        for (const auto& r : d.records)
            if (r.kind != cap::frame_kind::stray && !r.crc_ok)
                bad.push_back(r);
        ASSERT_EQ(bad.size(), 1u);
        EXPECT_EQ(bad[0].layer, c.layer);
        EXPECT_EQ(bad[0].packet, 1u);
        EXPECT_NE(bad[0].crc, bad[0].crc_computed);
        EXPECT_EQ(bad[0].rejected, c.reason);
        EXPECT_NE(format_text(bad[0], 0).find("crc=BAD"), std::string::npos);
        EXPECT_NE(format_text(bad[0], 0).find(std::string("rejected=") + c.reason), std::string::npos);
        EXPECT_NE(format_json(bad[0], 0).find("\"crc_ok\":false"), std::string::npos);
        // The good copy that follows is decoded, and it is no resend: the
        // broken one never counted.
        const auto data = of(d, cap::frame_layer::session, cap::frame_kind::data);
        // The last data record is the good copy, even if the broken one has left a data record of
        // its own.
        ASSERT_FALSE(data.empty());
        EXPECT_TRUE(data.back().crc_ok);
        EXPECT_FALSE(data.back().resend);
    }
}

TEST(CaptureDecoder, MarksAPacketSentAgainAsAResend)
{
    // Packet 1 of 4 is sent without the others: a resend is recognised from the packet itself and
    // does not need a complete message.
    const Bytes frame = physical(data_packet(3, 1, 4, payload(20)));
    const Decoded d = decode({{out, frame}, {out, frame}});
    const auto data = of(d, cap::frame_layer::session, cap::frame_kind::data);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_FALSE(data[0].resend);
    EXPECT_TRUE(data[1].resend);
    EXPECT_EQ(d.summary.resent_packets, 1u);
    EXPECT_NE(format_text(data[1], 0).find("RESEND"), std::string::npos);
}

// A message is completed once the other side has acknowledged every packet
// of it: all packets sent, or some acknowledged, is not enough.
TEST(CaptureDecoder, CountsAMessageCompletedOnlyWhenEveryPacketIsAcknowledged)
{
    struct Case {
        const char* name;
        cap::direction data_dir;
        std::vector<unsigned> acknowledged;
        unsigned completed;
    };
    // The repeated acknowledgement separates counting acknowledgements from counting acknowledged
    // packets: {0, 0} gives two of them, yet packet 1 is still open. The last case runs the same
    // exchange the other way round.
    const std::vector<Case> cases = {
        {"no acknowledgement", out, {}, 0},
        {"one of two", out, {1}, 0},
        {"the same one twice", out, {0, 0}, 0},
        {"both, last first", out, {1, 0}, 1},
        {"a message from the device, both", in, {0, 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Acknowledgements travel against the data, so their direction follows from that of the
        // case.
        const cap::direction back = c.data_dir == out ? in : out;
        std::vector<Block> blocks = {{c.data_dir, physical(data_packet(7, 0, 2, payload(40)))},
                                     {c.data_dir, physical(data_packet(7, 1, 2, payload(40)))}};
        for (unsigned id : c.acknowledged)
            blocks.push_back({back, physical(ack(7, id, 2))});
        EXPECT_EQ(decode(blocks).summary.messages_completed, c.completed);
    }
}

// A packet longer than the default packet size, sent twice: without a size
// given, the decoder finds it from the frames and sees the resend; with one,
// it parses as a stack with that size would.
TEST(CaptureDecoder, FindsTheSessionPacketSizeFromTheFramesUnlessGiven)
{
    const Bytes frame = physical(data_packet(4, 0, 2, payload(2000)));
    const std::string capture = capture_of({{out, frame}, {out, frame}});
    struct Case {
        std::uint16_t given;
        const char* resent;
        const char* size;
    };
    // A given size of 0 means that none was given. At 1024 the 2000-byte packets are too long to
    // be taken, so no resend is seen. The semicolon in the expected text keeps a count such as 10
    // from matching 1.
    for (const Case& c : {Case{0, "resent packets 1;", "session packet size 2000 (from the frames)"},
                          Case{1024, "resent packets 0;", "session packet size 1024 (given)"},
                          Case{4096, "resent packets 1;", "session packet size 4096 (given)"}}) {
        SCOPED_TRACE(c.given);
        cap::decode_options options;
        options.session_packet_size = c.given;
        std::istringstream is(capture);
        std::ostringstream text, err;
        // Packets that do not fit the given size are no failure of the capture, so the result is
        // true in all three cases.
        EXPECT_TRUE(cap::decode_capture(is, options, text, err)) << err.str();
        EXPECT_NE(text.str().find(c.resent), std::string::npos) << text.str();
        EXPECT_NE(text.str().find(c.size), std::string::npos) << text.str();
    }
}

// Captures of a scripted exchange, kept with what the decoder printed for
// them when the dissector agreed; every build, the Windows one included,
// must print the same.
TEST(CaptureDecoder, DecodesTheRecordedExchangesAsBefore)
{
    for (const char* name : {"exchange", "exchange-damaged"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(ORVEX_CAPTURE_FIXTURES) + "/" + name;
        // The capture is opened in binary mode because text mode on Windows would alter its bytes.
        // The expected lines are text, so line ends are converted there.
        std::ifstream capture(base + ".pcapng", std::ios::binary);
        std::ifstream expected(base + ".jsonl");
        // Without this check, an expected file that could not be opened would look like one with
        // no lines.
        ASSERT_TRUE(capture && expected);
        cap::decode_options options;
        options.json = true;
        options.session_packet_size = 0; // as the program decodes
        std::ostringstream out, err;
        EXPECT_TRUE(cap::decode_capture(capture, options, out, err)) << err.str();
        std::istringstream got(out.str());
        std::string want_line, got_line;
        // Comparing line by line names the first difference. A failed ASSERT leaves the whole
        // test, so a mismatch in the first exchange also skips the second.
        for (int line = 1; std::getline(expected, want_line); ++line) {
            ASSERT_TRUE(std::getline(got, got_line)) << "output ends before line " << line;
            ASSERT_EQ(got_line, want_line) << "line " << line;
        }
        // The loop ends with the expected lines, so surplus output has to be looked for
        // separately.
        EXPECT_FALSE(std::getline(got, got_line)) << "more output: " << got_line;
    }
}
