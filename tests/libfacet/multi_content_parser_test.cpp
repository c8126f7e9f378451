// The decode-result parser: records for accepted messages, rejections that
// leave the output as it was, and the texts printed on standard output.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "facet_fixture.h"

namespace {

using Bytes = std::vector<u_int8_t>;

const std::string kRejectText = "libfacet.dll strlen(DecodeMsg) < 36 \n";
// A filler other than zero, so a parser that merely clears part of the buffer is noticed as a
// change.
constexpr u_int8_t kUntouched = 0xA5;
// Room for the largest output and a margin behind it that must stay as it was.
constexpr size_t kOutBuffer = MULTI_CONTENT_OUT_MAX + 64;

// In a message an item is two header bytes, 32 bytes of words and two length bytes, then the
// payload, so 36 bytes stand before the payload.
struct Item {
    u_int8_t header0 = 0;
    u_int8_t header1 = 0;
    std::array<u_int32_t, 8> words{};
    Bytes payload;
    int length_field = -1;  // the length the item declares, when not its payload's size
};

// The step of 7 makes neighbouring bytes differ, so a copy shifted by one shows. Seed 1 gives 1,
// 8, 15 and so on, wrapping at 256.
Bytes payload_of(size_t n, u_int8_t seed)
{
    Bytes p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<u_int8_t>(seed + i * 7);
    return p;
}

// The second header byte is the complement of the first, so swapping the two cannot go unnoticed.
Item item_of(size_t n, u_int8_t seed)
{
    Item it;
    it.header0 = seed;
    it.header1 = static_cast<u_int8_t>(~seed);
    // Seed 1 makes word 0 equal to 0x81020304: four different bytes, which reveal a wrong byte
    // order.
    for (size_t w = 0; w < 8; ++w)
        it.words[w] = 0x01020304u * static_cast<u_int32_t>(seed + w) + 0x80000000u;
    it.payload = payload_of(n, seed);
    return it;
}

// A message of the given count byte and items, padded with zeros to min_len.
Bytes message(u_int8_t count, const std::vector<Item>& items, size_t min_len = 0)
{
    Bytes m{count};
    for (const auto& it : items) {
        m.push_back(it.header0);
        m.push_back(it.header1);
        for (u_int32_t w : it.words)
            for (int b = 0; b < 4; ++b)
                m.push_back(static_cast<u_int8_t>(w >> (8 * b)));
        // A set length_field replaces the real size, which lets a message claim payload bytes that
        // it does not carry.
        const unsigned length = it.length_field >= 0 ? static_cast<unsigned>(it.length_field)
                                                     : static_cast<unsigned>(it.payload.size());
        // The length travels high byte first, unlike the words before it, which go low byte first.
        // A payload of 256 bytes gives 0x01, 0x00.
        m.push_back(static_cast<u_int8_t>(length >> 8));
        m.push_back(static_cast<u_int8_t>(length));
        m.insert(m.end(), it.payload.begin(), it.payload.end());
    }
    if (m.size() < min_len)
        m.resize(min_len, 0);
    return m;
}

// The output buffer after a parse that wrote the count byte (when
// count_written) and one record per item, starting from kUntouched.
Bytes output(bool count_written, u_int8_t count, const std::vector<Item>& items)
{
    Bytes out(kOutBuffer, kUntouched);
    if (count_written)
        out[0] = count;
    for (size_t i = 0; i < items.size(); ++i) {
        // Records follow the count byte at a fixed stride, whatever the payload sizes, so record 0
        // starts at offset 1.
        const size_t rec = 1 + MULTI_CONTENT_RECORD_SIZE * i;
        const Item& it = items[i];
        // Only the payload itself is expected here. The rest of the 8192-byte data area keeps the
        // filler, so a parser that pads with zeros fails the comparison.
        std::copy(it.payload.begin(), it.payload.end(), out.begin() + rec);
        out[rec + 8192] = it.header0;
        out[rec + 8193] = it.header1;
        // The record holds the length low byte first, the reverse of the message.
        out[rec + 8194] = static_cast<u_int8_t>(it.payload.size());
        out[rec + 8195] = static_cast<u_int8_t>(it.payload.size() >> 8);
        for (size_t w = 0; w < 8; ++w)
            for (size_t b = 0; b < 4; ++b)
                out[rec + 8196 + 4 * w + b] = static_cast<u_int8_t>(it.words[w] >> (8 * b));
    }
    return out;
}

const Bytes kUntouchedOutput(kOutBuffer, kUntouched);

class Parser : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loading prints, so it happens inside a capture, which ends before the assertion.
        // finish() also removes the file, whose name the capture in parse() uses again within the
        // same test.
        StdoutCapture load;
        facet = std::make_unique<FacetLibrary>();
        load.finish();
        ASSERT_TRUE(facet->ok());
    }

    // Parses the first len bytes of msg from a buffer of exactly len bytes,
    // so that a read past len is a read past the allocation; what the
    // parser prints goes to *printed.
    int32_t parse(Bytes& out, const Bytes& msg, size_t len, std::string* printed)
    {
        std::unique_ptr<u_int8_t[]> exact(new u_int8_t[len]);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (len > 0)
            std::memcpy(exact.get(), msg.data(), len);
        // The capture spans the library call alone and is over on return, so callers can assert on
        // the result at once.
        StdoutCapture capture;
        const int32_t result = facet->parse(reinterpret_cast<char*>(out.data()),
                                            reinterpret_cast<const char*>(exact.get()), static_cast<unsigned>(len));
        *printed = capture.finish();
        return result;
    }

    std::unique_ptr<FacetLibrary> facet;
};

// Spells the offsets out as literals instead of using output(), so a mistake in that helper cannot
// hide a wrong layout. The first header byte is at 8193: one count byte plus the 8192-byte data
// area.
TEST_F(Parser, SingleItemLandsAtTheDesignedOffsets)
{
    Item it;
    it.header0 = 0x11;
    it.header1 = 0x22;
    it.words = {1, 2, 3, 4, 5, 6, 7, 8};
    it.payload = {0x61, 0x62, 0x63};
    const Bytes msg = message(1, {it});
    Bytes out(kOutBuffer, 0);
    std::string printed;
    EXPECT_EQ(parse(out, msg, msg.size(), &printed), 1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 4), (Bytes{0x61, 0x62, 0x63}));
    EXPECT_EQ(out[8193], 0x11);
    EXPECT_EQ(out[8194], 0x22);
    EXPECT_EQ(Bytes(out.begin() + 8195, out.begin() + 8197), (Bytes{0x03, 0x00}));
    for (u_int8_t w = 0; w < 8; ++w)
        EXPECT_EQ(Bytes(out.begin() + 8197 + 4 * w, out.begin() + 8201 + 4 * w), (Bytes{static_cast<u_int8_t>(w + 1), 0, 0, 0}))
            << "word " << int(w);
}

// ---- The table: every message with its result, text and whole output.
struct ParseCase {
    std::string name;
    Bytes msg;
    int32_t result;
    std::string printed;
    Bytes out;
};
// GoogleTest finds this overload by argument lookup and shows the case name instead of the
// struct's contents.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The seed rises with the position, so items of equal size still differ and records in the wrong
// order are detected.
std::vector<Item> items_of(std::initializer_list<size_t> sizes)
{
    std::vector<Item> items;
    u_int8_t seed = 1;
    for (size_t n : sizes)
        items.push_back(item_of(n, seed++));
    return items;
}

std::vector<ParseCase> parse_cases()
{
    std::vector<ParseCase> cases;
    // The expected result is the count byte read as signed, so 0x80 gives -128 and 0xFF gives -1.
    // For a count of zero or below, the count byte is still expected in the output but no record
    // is.
    auto accepted = [&](const char* name, u_int8_t count, const std::vector<Item>& items, size_t min_len = 0) {
        cases.push_back({name, message(count, items, min_len), static_cast<int8_t>(count), "",
                         output(true, count, static_cast<int8_t>(count) > 0 ? items : std::vector<Item>{})});
    };
    // A refusal returns 0 like an accepted count of zero. What tells them apart is the output,
    // where not even the count byte may change.
    auto rejected = [&](const char* name, Bytes msg, const std::string& printed) {
        cases.push_back({name, std::move(msg), 0, printed, kUntouchedOutput});
    };

    const auto two = items_of({5, 0});
    accepted("TwoItemsSecondEmpty", 2, two);
    // Ten is the highest positive count accepted. The sizes straddle the step from one length byte
    // to two, at 255 and 256, and stop one short of a full data area.
    accepted("TenItems", 10, items_of({0, 1, 36, 244, 255, 256, 1000, 4097, 8191, 3}));
    accepted("PayloadOfAWholeDataArea", 1, items_of({8192}));
    accepted("BytesAfterTheItemsIgnored", 1, items_of({4}), 100);
    // Padding to 36 bytes gives the shortest length that gets past the length check; Length35
    // below is one byte less.
    accepted("NoItem", 0, {}, 36);
    accepted("CountByte80IsMinus128", 0x80, {}, 36);
    accepted("CountByteFFIsMinus1", 0xFF, items_of({2}));

    rejected("Length35", message(0, {}, 35), kRejectText);
    rejected("EmptyMessage", Bytes{}, kRejectText);
    // This message has 1 + 11 * 37 = 408 bytes, so it is the count that is refused, although the
    // printed text speaks of the length.
    rejected("Count11", message(11, items_of({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})), kRejectText);
    rejected("Count127", message(127, items_of({1})), kRejectText);

    // Items that run past len, or payloads larger than a data area: the
    // message is refused before anything is written.
    rejected("SecondItemMissing", message(2, items_of({8})), "");
    Bytes cut_header = message(2, two);
    // Keeps the count byte, the first item's 36 + 5 bytes and 35 of the second item's 36, which is
    // 77 of the 78 bytes.
    cut_header.resize(1 + 36 + 5 + 35);
    rejected("SecondItemHeaderCut", cut_header, "");
    Bytes cut_payload = message(2, items_of({5, 9}));
    cut_payload.pop_back();
    rejected("LastPayloadCutByOne", cut_payload, "");
    // One byte more than a data area holds. The message itself is complete, so only the size limit
    // can refuse it.
    rejected("PayloadOverADataArea", message(1, items_of({8193})), "");
    auto huge = items_of({3});
    // Declares 65535 bytes in a message padded to 200, so the claim goes beyond both the message
    // and the data area.
    huge[0].length_field = 0xFFFF;
    rejected("LengthFieldFFFF", message(1, huge, 200), "");
    auto first_bad = items_of({8193, 2});
    rejected("FirstPayloadOverADataArea", message(2, first_bad), "");
    return cases;
}

class ParseTable : public Parser, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTable, ResultTextAndOutput)
{
    const ParseCase& c = GetParam();
    Bytes out(kOutBuffer, kUntouched);
    std::string printed;
    EXPECT_EQ(parse(out, c.msg, c.msg.size(), &printed), c.result);
    EXPECT_EQ(printed, c.printed);
    ASSERT_EQ(out.size(), c.out.size());
    // Comparing byte by byte and stopping at the first mismatch names one offset instead of
    // printing two large buffers.
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], c.out[i]) << "first difference at output offset " << i;
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Messages, ParseTable, ::testing::ValuesIn(parse_cases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Every shorter prefix of a good message is refused without a write; only
// the whole message parses.
TEST_F(Parser, EveryTruncationIsRefused)
{
    // The whole message has 1 + 3 * 36 + 57 = 166 bytes, so the loop tries the lengths 0 to 165.
    const auto items = items_of({40, 0, 17});
    const Bytes msg = message(3, items);
    std::vector<int32_t> results;
    std::string printed, all_printed;
    bool untouched = true;
    for (size_t len = 0; len < msg.size(); ++len) {
        Bytes out(kOutBuffer, kUntouched);
        results.push_back(parse(out, msg, len, &printed));
        all_printed += printed;
        untouched = untouched && out == kUntouchedOutput;
    }
    EXPECT_EQ(results, std::vector<int32_t>(msg.size(), 0));
    EXPECT_TRUE(untouched);
    std::string expected;
    // Lengths 0 to 35 print the text once each; from 36 on, a cut message is refused silently.
    for (int i = 0; i < 36; ++i)
        expected += kRejectText;
    EXPECT_EQ(all_printed, expected);

    Bytes out(kOutBuffer, kUntouched);
    EXPECT_EQ(parse(out, msg, msg.size(), &printed), 3);
    EXPECT_EQ(out, output(true, 3, items));
}

// Calls the library directly, since the parse() helper passes two real buffers. The message is a
// valid one, so the null pointer is the only reason for the refusal.
TEST_F(Parser, NullBufferIsMinusOneWithoutText)
{
    const Bytes msg = message(1, items_of({3}));
    Bytes out(kOutBuffer, kUntouched);
    StdoutCapture capture;
    const int32_t no_out = facet->parse(nullptr, reinterpret_cast<const char*>(msg.data()), static_cast<unsigned>(msg.size()));
    const int32_t no_msg = facet->parse(reinterpret_cast<char*>(out.data()), nullptr, static_cast<unsigned>(msg.size()));
    const std::string printed = capture.finish();
    EXPECT_EQ(no_out, -1);
    EXPECT_EQ(no_msg, -1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(out, kUntouchedOutput);
}

TEST_F(Parser, AddWrapsAndAnnouncesEachCall)
{
    struct Sum {
        int a, b, sum;
    };
    const Sum sums[] = {{2, 3, 5}, {-7, 3, -4}, {INT_MAX, 1, INT_MIN}, {INT_MIN, -1, INT_MAX}, {0, 0, 0}};
    std::vector<int> got;
    StdoutCapture capture;
    // Results are collected first and checked after the capture ends, because a failure message
    // printed now would join the text under test.
    for (const Sum& s : sums)
        got.push_back(facet->add(s.a, s.b));
    const std::string printed = capture.finish();
    std::string expected;
    for (const Sum& s : sums) {
        // s refers to the array element itself, so the pointer difference is its index.
        EXPECT_EQ(got[&s - sums], s.sum) << s.a << " + " << s.b;
        expected += "Enter add \n";
    }
    EXPECT_EQ(printed, expected);
}

}  // namespace
