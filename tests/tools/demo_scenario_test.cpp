// The demo's own checking: what it calls intact, altered or the wrong size,
// and how its inbox assembles deliveries.
#include <gtest/gtest.h>

#include <thread>

#include "orvex/demo_scenario.h"

namespace {

using demo::Direction;
using demo::Outcome;

TEST(DemoCheck, NamesIntactAlteredAndWrongSize)
{
    const auto sent = demo::message_bytes(Direction::host_to_device, 3, 5000);
    auto altered = sent;
    // The flip is placed at index 4096 so that first_bad has one exact value to report for this
    // case.
    altered[4096] ^= 0x80;
    const std::vector<uint8_t> shorter(sent.begin(), sent.end() - 1);
    auto longer = sent;
    longer.push_back(0);
    struct Case {
        const std::vector<uint8_t>* got;
        Outcome outcome;
        uint32_t first_bad;
    };
    // Both wrong-size cases expect first_bad 0, although `shorter` matches `sent` in each byte it
    // has: first_bad is a position only when the outcome is altered.
    for (const Case c : {Case{&sent, Outcome::intact, 0}, Case{&altered, Outcome::altered, 4096},
                         Case{&shorter, Outcome::wrong_size, 0}, Case{&longer, Outcome::wrong_size, 0}}) {
        const demo::Verdict v = demo::check(Direction::host_to_device, 3, 5000, *c.got);
        EXPECT_EQ(v.outcome, c.outcome);
        EXPECT_EQ(v.first_bad, c.first_bad);
        EXPECT_EQ(v.received, c.got->size());
    }
    // The same bytes in the other direction, or as another message, are not intact.
    EXPECT_EQ(demo::check(Direction::device_to_host, 3, 5000, sent).outcome, Outcome::altered);
    EXPECT_EQ(demo::check(Direction::host_to_device, 4, 5000, sent).outcome, Outcome::altered);
}

TEST(DemoControlMessages, SurviveEncodingAndRefuseOtherSizes)
{
    // index, received and first_bad all differ, so an encoding that swapped two of them would fail
    // below.
    demo::Verdict v{7, Outcome::wrong_size, 4097, 12};
    demo::Verdict back{};
    ASSERT_TRUE(demo::decode(demo::encode(v), back));
    EXPECT_EQ(back.index, 7u);
    EXPECT_EQ(back.outcome, Outcome::wrong_size);
    EXPECT_EQ(back.received, 4097u);
    EXPECT_EQ(back.first_bad, 12u);
    demo::Request r{};
    EXPECT_TRUE(demo::decode(demo::encode(demo::Request{2, 65536}), r));
    EXPECT_EQ(r.size, 65536u);
    EXPECT_FALSE(demo::decode(std::vector<uint8_t>(demo::kVerdictSize - 1), back));
    auto bad_outcome = demo::encode(v);
    // The length is still right here, so decode has to refuse on the content and not only on the
    // size.
    bad_outcome[4] = 9;
    EXPECT_FALSE(demo::decode(bad_outcome, back));
}

TEST(DemoSizes, ParseOnlyWellFormedListsOfPositiveSizes)
{
    std::vector<uint32_t> sizes;
    ASSERT_TRUE(demo::parse_sizes("1,1024,4097", sizes));
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 1024, 4097}));
    EXPECT_EQ(demo::format_sizes(sizes), "1,1024,4097");
    // 4294967296 is 2^32, one past uint32_t, and must be refused instead of wrapping to 0. "1,0"
    // shows that one bad entry spoils the whole list.
    for (const char* bad : {"", ",", "1,,2", "1,", "x", "0", "1,0", "4294967296", "-1"})
        EXPECT_FALSE(demo::parse_sizes(bad, sizes)) << bad;
}

TEST(DemoInbox, AssemblesRunsInOrderAndCountsWhatItDidNotExpect)
{
    demo::Inbox inbox;
    inbox.expect(0x101, 6);
    inbox.expect(0x102, 2);
    const uint8_t a[] = {1, 2, 3, 4}, b[] = {5, 6, 7};
    inbox.deliver(0x101, a, 4);
    inbox.deliver(0x999, a, 4);      // nobody expects it
    std::vector<uint8_t> got;
    // A take that fails still copies out the bytes so far and leaves them in the inbox: the later
    // take returns all seven.
    EXPECT_FALSE(inbox.take(0x101, 10, got)); // still incomplete
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4}));
    inbox.deliver(0x101, b, 3);      // one byte too many: complete, and the wrong size
    // The repeat is counted but not appended, or the take below would return ten bytes instead of
    // seven.
    inbox.deliver(0x101, b, 3);      // a repeat of a complete message
    ASSERT_TRUE(inbox.take(0x101, 10, got));
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(inbox.unexpected(), 1u);
    EXPECT_EQ(inbox.repeats(), 1u);
}

TEST(DemoInbox, TakeAnyHandsOutMessagesInTheOrderTheyCompleted)
{
    demo::Inbox inbox;
    inbox.expect(1, 1);
    inbox.expect(2, 1);
    // The deliveries run in the reverse of the expect order, so the ids below tell completion
    // order from registration order. The result is the same whether the thread runs before or
    // during the first take_any.
    std::thread deliverer([&] {
        const uint8_t x = 9;
        inbox.deliver(2, &x, 1);
        inbox.deliver(1, &x, 1);
    });
    unsigned id = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(inbox.take_any(5000, id, got));
    EXPECT_EQ(id, 2u);
    ASSERT_TRUE(inbox.take_any(5000, id, got));
    EXPECT_EQ(id, 1u);
    deliverer.join();
    // After the join no delivery can still be pending, and both messages were handed out, so
    // nothing is left to take.
    EXPECT_FALSE(inbox.take_any(10, id, got));
}

}  // namespace
