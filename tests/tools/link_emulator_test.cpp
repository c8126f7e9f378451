// The link emulator: its settings, the rate and delay it imposes, the faults it
// injects (reproducible from the seed, near their settings), the order it
// keeps, and a close that releases blocked readers and writers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "link_emulator/link_emulator.h"
#include "memory_transport.h"

namespace {

using namespace orvex::tool;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

// --- Spec ----------------------------------------------------------------

TEST(LinkSpec, ParsesEveryField)
{
    const link_params p =
        parse_link_settings("rate=92160,delay=15ms,jitter=2ms,loss=0.05,dup=0.01,flip=1e-5,burst=16,burstp=0.02,seed=7");
    EXPECT_EQ(p.rate, 92160u);
    EXPECT_EQ(p.delay, 15ms);
    EXPECT_EQ(p.jitter, 2ms);
    EXPECT_DOUBLE_EQ(p.loss, 0.05);
    EXPECT_DOUBLE_EQ(p.dup, 0.01);
    EXPECT_DOUBLE_EQ(p.flip, 1e-5);
    EXPECT_EQ(p.burst, 16u);
    EXPECT_DOUBLE_EQ(p.burstp, 0.02);
    EXPECT_EQ(p.seed, 7u);
}

TEST(LinkSpec, TimesTakeTheirUnits)
{
    const struct {
        const char* text;
        // Microseconds hold fractional inputs exactly, such as 0.5ms as 500.
        std::chrono::microseconds delay;
    } cases[] = {
        {"delay=0", 0us},         {"delay=250us", 250us}, {"delay=15ms", 15ms},
        {"delay=1.5s", 1500ms},   {"delay=0.5ms", 500us}, {"delay=2s", 2s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_link_settings(c.text).delay, c.delay) << c.text;
}

TEST(LinkSpec, EmptySpecIsAClearLink)
{
    const link_params p = parse_link_settings("");
    // A rate of 0 means no limit, not a stalled link: the tests below that leave out the rate
    // still expect their blocks to pass.
    EXPECT_EQ(p.rate, 0u);
    EXPECT_EQ(p.delay, 0us);
    EXPECT_EQ(p.loss, 0);
    EXPECT_EQ(p.flip, 0);
    EXPECT_EQ(p.burst, 0u);
}

TEST(LinkSpec, RefusesBadInputNamingTheField)
{
    // Some rows fail only through a combination. "jitter=1ms" is refused because the delay
    // defaults to 0, and "loss=0.6,dup=0.5" because the two add up to 1.1 though each is a valid
    // probability. The error then names one of the fields involved, and the prefix column fixes
    // which.
    const struct {
        const char* text;
        const char* message; // the start of what() and a part of it
        const char* detail;
    } cases[] = {
        {"rate=fast", "rate: ", "whole number"},
        {"rate=-5", "rate: ", "whole number"},
        {"rate=99999999999999999999999", "rate: ", "whole number"},
        {"delay=15", "delay: ", "needs a unit"},
        {"delay=ms", "delay: ", "not a time"},
        {"delay=-1ms", "delay: ", "not a time"},
        {"delay=2h", "delay: ", "needs a unit"},
        {"delay=4000s", "delay: ", "longer than an hour"},
        {"delay=10ms,jitter=11ms", "jitter: ", "exceeds the delay"},
        {"jitter=1ms", "jitter: ", "exceeds the delay"},
        {"loss=1.5", "loss: ", "probability"},
        {"loss=nan", "loss: ", "probability"},
        {"dup=-0.1", "dup: ", "probability"},
        {"loss=0.6,dup=0.5", "dup: ", "loss + dup"},
        {"flip=1e-5x", "flip: ", "probability"},
        {"burst=0", "burst: ", "burst length"},
        {"burst=16", "burst: ", "needs burstp"},
        {"burstp=0.1", "burstp: ", "needs burst"},
        {"seed=seven", "seed: ", "unsigned 64-bit"},
        {"speed=9600", "speed: ", "unknown field"},
        {"rate", "rate: ", "has no value"},
        {"rate=", "rate: ", "has no value"},
        {"rate=1,rate=2", "rate: ", "given twice"},
        {"rate=1,,loss=0.1", "link: ", "empty field"},
        {"=5", "link: ", "without a name"},
    };
    for (const auto& c : cases) {
        try {
            parse_link_settings(c.text);
            // ADD_FAILURE records the failure without throwing, so the remaining rows still run.
            // An exception of another type is not caught here and fails the whole test.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start of the string, so this checks a
            // prefix.
            EXPECT_EQ(what.rfind(c.message, 0), 0u) << c.text << ": " << what;
            EXPECT_NE(what.find(c.detail), std::string::npos) << c.text << ": " << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << c.text;
        }
    }
}

TEST(LinkSpec, PrintedSpecParsesBackTheSame)
{
    // The third text stresses precision: a loss with 13 decimals, and a seed of 2^64 - 1, the
    // largest a 64-bit field can hold.
    const char* texts[] = {
        "",
        "rate=92160,delay=15ms,jitter=2ms,loss=0.05,dup=0.01,flip=1e-5,seed=7",
        "delay=1500us,loss=0.1234567890123,burst=16,burstp=0.01,seed=18446744073709551615",
    };
    for (const char* text : texts) {
        const link_params a = parse_link_settings(text);
        const link_params b = parse_link_settings(format_link_settings(a));
        // Comparing the two printed forms covers the fields that have no check of their own below.
        // The loss is compared exactly, so printing must not round it.
        EXPECT_EQ(format_link_settings(a), format_link_settings(b)) << text;
        EXPECT_EQ(a.seed, b.seed);
        EXPECT_EQ(a.loss, b.loss);
        EXPECT_EQ(a.delay, b.delay);
    }
}

// --- Fixtures --------------------------------------------------------------

// An inner transport that records every block written to it, one entry per
// write, so that the emulator's decisions can be seen block by block.
class recording_transport final : public transport {
public:
    // Shared between the transport and the test, because the emulator takes ownership of the
    // transport while the test still has to look at what arrived. The mutex guards both `blocks`
    // and `closed`.
    struct record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<bytes> blocks;
        bool closed = false;
    };
    explicit recording_transport(std::shared_ptr<record> r) : r_(std::move(r)) {}
    // Delivers no data: it blocks until close() and then returns 0, the end of the stream.
    // Returning 0 at once would end the inbound direction while the test is still writing.
    std::size_t read(std::uint8_t*, std::size_t) override
    {
        std::unique_lock lock(r_->mutex);
        r_->changed.wait(lock, [&] { return r_->closed; });
        return 0;
    }
    void write(const std::uint8_t* data, std::size_t len) override
    {
        std::lock_guard lock(r_->mutex);
        // The bytes are copied, so the record does not depend on how long the caller keeps its
        // buffer.
        r_->blocks.emplace_back(data, data + len);
        r_->changed.notify_all();
    }
    void close() override
    {
        std::lock_guard lock(r_->mutex);
        // Set under the mutex, so a reader cannot test the flag, miss the notification and then
        // sleep for good.
        r_->closed = true;
        r_->changed.notify_all();
    }
    std::string address() const override { return "recording"; }

private:
    std::shared_ptr<record> r_;
};

// What arrived at the inner transport, with the emulator's own counters beside it, so a test can
// check one against the other.
struct recorded_run {
    std::vector<bytes> blocks;
    link_stats stats;
};

// Writes `written` through an emulator with `text` and returns what reached
// the inner transport once every block the emulator kept has arrived.
recorded_run run_blocks(const std::string& text, const std::vector<bytes>& written)
{
    auto record = std::make_shared<recording_transport::record>();
    transport_ptr link = make_link_emulator(std::make_unique<recording_transport>(record), parse_link_settings(text));
    for (const bytes& b : written)
        link->write(b.data(), b.size());
    recorded_run run;
    // Taken after the last write and before the wait, which relies on losses and duplicates being
    // counted by the time write() returns.
    run.stats = as_link_emulator(link.get())->stats();
    // With 100 blocks written, 5 lost and 1 duplicated, 96 must arrive.
    const std::size_t expected = written.size() - run.stats.outbound.lost + run.stats.outbound.duplicated;
    {
        std::unique_lock lock(record->mutex);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function has to return one. After a timeout the caller gets the blocks that did arrive.
        EXPECT_TRUE(record->changed.wait_for(lock, 20s, [&] { return record->blocks.size() >= expected; }))
            << record->blocks.size() << " of " << expected << " blocks arrived";
        run.blocks = record->blocks;
    }
    // Closing comes after the copy, so the result does not depend on what close does with blocks
    // still in flight.
    link->close();
    return run;
}

// Block i: its number in the first four bytes, then `size - 4` bytes of zero.
std::vector<bytes> numbered_blocks(std::size_t count, std::size_t size)
{
    // `size` must be at least 4, since the number is copied over the first four bytes of each
    // block.
    std::vector<bytes> blocks(count, bytes(size, 0));
    for (std::size_t i = 0; i < count; ++i)
        std::memcpy(blocks[i].data(), &i, 4);
    return blocks;
}

std::uint32_t number_of(const bytes& b)
{
    // Mirrors the memcpy in numbered_blocks and needs at least four bytes. Copying avoids reading
    // the vector's storage through a pointer of another type.
    std::uint32_t n = 0;
    std::memcpy(&n, b.data(), 4);
    return n;
}

unsigned set_bits(const bytes& b)
{
    // v & (v - 1) clears the lowest set bit, so the inner loop runs once per set bit: 0x58 becomes
    // 0x50, then 0x40, then 0, which counts 3.
    unsigned n = 0;
    for (std::uint8_t v : b)
        for (; v != 0; v &= static_cast<std::uint8_t>(v - 1))
            ++n;
    return n;
}

// Reads from `t` until `want` bytes have arrived; returns the time the last
// of them arrived.
steady::time_point read_exactly(transport& t, std::size_t want, bytes* into = nullptr)
{
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t got = 0;
    while (got < want) {
        const std::size_t n = t.read(buf.data(), buf.size());
        // A read of 0 is the end of the stream. Leaving the loop here turns a link that ends early
        // into a failed count below instead of an endless loop.
        if (n == 0)
            break;
        if (into != nullptr)
            into->insert(into->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        got += n;
    }
    // Also catches a surplus: a read may return more than was still wanted, and then `got` passes
    // `want`.
    EXPECT_EQ(got, want);
    return steady::now();
}

// --- Rate and delay --------------------------------------------------------

TEST(LinkEmulator, SerialisesAtTheRateAndHoldsTheWriter)
{
    constexpr std::uint64_t kRate = 921600;
    constexpr std::size_t kBlock = 1024;
    // Long enough (about 1.1 s) that a busy machine's late wake-ups stay
    // inside the bound; a link that runs at another rate still fails it.
    constexpr std::size_t kTotal = 1024 * 1024;
    auto [ours, theirs] = make_memory_transport_pair();
    transport_ptr link = make_link_emulator(std::move(ours), parse_link_settings("rate=921600"));
    // The reader runs in its own thread so that the time is taken when the last byte arrives, not
    // after the writes are done. The async policy matters, as a deferred task would start only at
    // get(). `theirs` is a structured binding, which C++17 does not let a lambda capture by a
    // plain [&], hence the named capture.
    auto arrived = std::async(std::launch::async, [&, &theirs = theirs] { return read_exactly(*theirs, kTotal); });

    const bytes block(kBlock, 0x5A);
    const auto start = steady::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kBlock)
        link->write(block.data(), block.size());
    const double write_seconds = std::chrono::duration<double>(steady::now() - start).count();
    const double seconds = std::chrono::duration<double>(arrived.get() - start).count();

    // 1048576 bytes at 921600 bytes a second take about 1.138 s. The bounds are then at least
    // 1.126 s for the writes and 1.132 s for the arrival, and at most 1.422 s, which is 80 % of
    // the rate.
    const double expected = static_cast<double>(kTotal) / kRate;
    EXPECT_GE(write_seconds, expected * 0.99) << "writes were not held for the serialisation";
    EXPECT_GE(seconds, expected * 0.995) << "faster than the rate";
    EXPECT_LE(seconds, expected / 0.8) << "more than 20 % slower than the rate";
    link->close();
}

TEST(LinkEmulator, DelaysEachDirectionWithoutHoldingTheWriter)
{
    constexpr auto kDelay = 200ms;
    auto [ours, theirs] = make_memory_transport_pair();
    transport_ptr link = make_link_emulator(std::move(ours), parse_link_settings("delay=200ms"));
    const bytes block(100, 1);

    // Outbound: the write returns at once, the block arrives a delay later.
    auto start = steady::now();
    link->write(block.data(), block.size());
    // Half the delay leaves 100 ms for scheduling and still tells an immediate return from a write
    // that sat out the delay.
    EXPECT_LT(steady::now() - start, kDelay / 2);
    auto arrived = read_exactly(*theirs, block.size());
    EXPECT_GE(arrived - start, kDelay);
    // The lower bound is strict, but the upper one allows two seconds for a loaded machine.
    EXPECT_LT(arrived - start, kDelay + 2s);

    // Inbound: what the inner transport receives is read a delay later.
    start = steady::now();
    theirs->write(block.data(), block.size());
    arrived = read_exactly(*link, block.size());
    EXPECT_GE(arrived - start, kDelay);
    EXPECT_LT(arrived - start, kDelay + 2s);

    const link_stats s = as_link_emulator(link.get())->stats();
    // One block in each counter shows that the directions are counted apart, with nothing counted
    // on both sides.
    EXPECT_EQ(s.outbound.blocks, 1u);
    EXPECT_EQ(s.inbound.blocks, 1u);
    EXPECT_EQ(s.inbound.bytes, block.size());
    link->close();
}

// --- Faults ---------------------------------------------------------------

TEST(LinkEmulator, LosesAndDuplicatesNearTheSettingsAndKeepsOrder)
{
    constexpr std::size_t kBlocks = 20000;
    // Jitter as large as the delay: later blocks would overtake earlier ones
    // if order were not kept.
    const recorded_run run =
        run_blocks("delay=2ms,jitter=2ms,loss=0.05,dup=0.01,seed=11", numbered_blocks(kBlocks, 16));

    // Indexed by block number: 0 copies means lost, 1 means passed, 2 means duplicated.
    std::vector<unsigned> copies(kBlocks, 0);
    std::uint32_t previous = 0;
    bool ordered = true;
    for (const bytes& b : run.blocks) {
        const std::uint32_t n = number_of(b);
        ASSERT_LT(n, kBlocks);
        // Equal numbers are allowed, since the copy of a duplicated block carries the same number
        // as the block before it.
        ordered = ordered && n >= previous;
        previous = n;
        ++copies[n];
    }
    EXPECT_TRUE(ordered) << "a block overtook an earlier one";
    std::size_t lost = 0, duplicated = 0;
    for (unsigned c : copies) {
        // A block may be doubled but not tripled, so the two counts below cover each departure
        // from a single copy.
        ASSERT_LE(c, 2u);
        lost += c == 0;
        duplicated += c == 2;
    }
    // About 1000 of the 20000 blocks should be lost, give or take 160, and about 200 doubled, give
    // or take 80. Both margins are over five standard deviations wide, so a changed random
    // sequence should still pass.
    EXPECT_NEAR(static_cast<double>(lost) / kBlocks, 0.05, 0.008);
    EXPECT_NEAR(static_cast<double>(duplicated) / kBlocks, 0.01, 0.004);
    // The counters must match the arrivals exactly, unlike the rates above, which are only near
    // their settings.
    EXPECT_EQ(run.stats.outbound.lost, lost);
    EXPECT_EQ(run.stats.outbound.duplicated, duplicated);
    EXPECT_EQ(run.stats.outbound.blocks, kBlocks);
    EXPECT_EQ(run.stats.inbound.blocks, 0u);
}

TEST(LinkEmulator, FlipsBitsNearTheSetting)
{
    constexpr std::size_t kBlocks = 2000;
    constexpr std::size_t kSize = 1024;
    // The blocks are all zero, so a set bit on arrival is a flipped one.
    const recorded_run run = run_blocks("flip=1e-3,seed=5", std::vector<bytes>(kBlocks, bytes(kSize, 0)));
    ASSERT_EQ(run.blocks.size(), kBlocks);
    std::uint64_t flipped = 0;
    for (const bytes& b : run.blocks) {
        ASSERT_EQ(b.size(), kSize);
        flipped += set_bits(b);
    }
    const double bits = static_cast<double>(kBlocks * kSize * 8);
    // 2000 blocks of 1024 bytes are 16384000 bits, so about 16384 flips are expected and some 819
    // either way are accepted.
    EXPECT_NEAR(static_cast<double>(flipped) / bits, 1e-3, 0.05e-3);
    // Equality holds only if no bit is flipped twice within a block, because a second flip would
    // clear it again.
    EXPECT_EQ(run.stats.outbound.bits_flipped, flipped);
}

TEST(LinkEmulator, BurstsStayWithinTheirSpan)
{
    constexpr std::size_t kBlocks = 5000;
    constexpr std::size_t kSize = 64;
    const recorded_run run = run_blocks("burst=16,burstp=0.1,seed=3", std::vector<bytes>(kBlocks, bytes(kSize, 0)));
    ASSERT_EQ(run.blocks.size(), kBlocks);
    std::size_t with_burst = 0;
    bool long_burst_seen = false;
    for (const bytes& b : run.blocks) {
        // SIZE_MAX marks a block in which no set bit was found.
        std::size_t first = SIZE_MAX, last = 0;
        for (std::size_t bit = 0; bit < kSize * 8; ++bit) {
            // Bits are numbered from the least significant end of each byte: bit 10 is bit 2 of
            // byte 1. The shift binds tighter than the &.
            if (b[bit / 8] >> (bit % 8) & 1) {
                first = std::min(first, bit);
                last = bit;
            }
        }
        if (first == SIZE_MAX)
            continue;
        ++with_burst;
        // A span of 16 bits has its ends 15 apart, such as bits 10 and 25, so the difference must
        // stay below 16.
        ASSERT_LT(last - first, 16u) << "a burst wider than 16 bits";
        // Seeing the full width at least once keeps the limit above from passing on bursts that
        // are all too short.
        long_burst_seen = long_burst_seen || last - first == 15;
    }
    EXPECT_NEAR(static_cast<double>(with_burst) / kBlocks, 0.1, 0.015);
    // Equality needs each counted burst to change at least one bit, and a block to hold no more
    // than one burst.
    EXPECT_EQ(run.stats.outbound.bursts, with_burst);
    EXPECT_TRUE(long_burst_seen) << "no burst used the whole span";
}

TEST(LinkEmulator, SameSeedGivesTheSameFaultsAndAnotherSeedOthers)
{
    // Blocks of varied lengths, as the stack writes them.
    std::vector<bytes> written;
    // Lengths run from 1 to 300: block 0 has 1 byte, block 1 has 38 and block 9 has 34. The fill
    // is the block number modulo 256.
    for (std::size_t i = 0; i < 3000; ++i)
        written.emplace_back(1 + (i * 37) % 300, static_cast<std::uint8_t>(i));
    const char* faults = "loss=0.05,dup=0.01,flip=1e-4,burst=16,burstp=0.02,";
    // Runs a and b share a seed but not their thread timing, so the faults have to follow from the
    // seed and the order of the writes, not from the clock.
    const recorded_run a = run_blocks(std::string(faults) + "seed=7", written);
    const recorded_run b = run_blocks(std::string(faults) + "seed=7", written);
    const recorded_run c = run_blocks(std::string(faults) + "seed=8", written);
    EXPECT_EQ(a.blocks, b.blocks);
    EXPECT_EQ(format_link_stats(a.stats), format_link_stats(b.stats));
    EXPECT_NE(a.blocks, c.blocks);
    // Without any faults the equality of a and b would prove nothing, so the run must have lost
    // blocks and flipped bits.
    EXPECT_GT(a.stats.outbound.lost, 0u);
    EXPECT_GT(a.stats.outbound.bits_flipped, 0u);
}

TEST(LinkEmulator, InboundDirectionLosesBlocksToo)
{
    auto [ours, theirs] = make_memory_transport_pair();
    transport_ptr link = make_link_emulator(std::move(ours), parse_link_settings("loss=1,seed=1"));
    const bytes block(10, 7);
    theirs->write(block.data(), block.size());
    // Closing the far end lets the read below return. With each block lost and the stream open, it
    // would have nothing to wake it.
    theirs->close();
    std::uint8_t buf[16];
    EXPECT_EQ(link->read(buf, sizeof buf), 0u) << "a lost block was read, or the end of stream was not passed on";
    const link_stats s = as_link_emulator(link.get())->stats();
    // The read gives 0 whether the block was dropped or never came through, so the counter is what
    // shows that it was seen and lost.
    EXPECT_EQ(s.inbound.lost, 1u);
    EXPECT_EQ(s.outbound.blocks, 0u);
    link->close();
}

// --- End of stream and close -------------------------------------------------

TEST(LinkEmulator, EndOfStreamComesAfterTheBytesInFlight)
{
    auto [ours, theirs] = make_memory_transport_pair();
    transport_ptr link = make_link_emulator(std::move(ours), parse_link_settings("delay=50ms"));
    const bytes sent = {1, 2, 3, 4, 5};
    theirs->write(sent.data(), sent.size());
    // The close follows the write at once, well before the 50 ms are over. If the end of the
    // stream overtook the data, read_exactly would stop short.
    theirs->close();
    bytes got;
    read_exactly(*link, sent.size(), &got);
    EXPECT_EQ(got, sent);
    std::uint8_t buf[8];
    EXPECT_EQ(link->read(buf, sizeof buf), 0u);
    link->close();
}

TEST(LinkEmulator, CloseReleasesABlockedReadAndWrite)
{
    auto [ours, theirs] = make_memory_transport_pair();
    // 10 bytes a second: a 1000-byte write would hold its writer 100 s.
    transport_ptr link = make_link_emulator(std::move(ours), parse_link_settings("rate=10,delay=10s"));
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buf[16];
        return link->read(buf, sizeof buf);
    });
    // Yields true only for a transport_error of kind io. A write that completes yields false, and
    // an exception of another type comes out of get().
    auto writer = std::async(std::launch::async, [&] {
        const bytes block(1000, 0);
        try {
            link->write(block.data(), block.size());
        } catch (const transport_error& e) {
            return e.kind() == failure::io;
        }
        return false;
    });
    // A block in flight towards the reader, due in 10 s.
    const bytes block(1, 0);
    // Gives close() something to cut short: the reader must get the end of the stream at once,
    // neither this byte nor a wait until it is due.
    theirs->write(block.data(), block.size());
    // Both are blocked: nothing can have completed yet.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    // A poll is enough here, since the 100 ms spent on the reader gave the writer its time too.
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);

    link->close();
    // The bounded waits come before get(), which would itself block for as long as the task runs.
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0u);
    EXPECT_TRUE(writer.get()); // failed as an I/O error
    // After the close a write fails with an error instead of dropping the block silently.
    EXPECT_THROW(link->write(block.data(), 1), transport_error);
    link->close(); // a second close does nothing
}

} // namespace
