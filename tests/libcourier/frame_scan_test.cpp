// The frame scanner: the verdict and extent of each kind of candidate, and
// what a search pass of each protocol reports around them.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "frame_scan.h"
#include "orvex_records.h"
#include "test_bytes.h"

namespace {

using test_bytes::Bytes;
using test_bytes::cat;

Bytes p1_frame(unsigned type, unsigned length)
{
    Bytes f = {0xAB, 0xFE, static_cast<u_int8_t>(1 | type << 3), static_cast<u_int8_t>(length)};
    f.resize(12 + (type == eFrameType_Data ? length : 0), 0x11);
    const u_int16_t crc = p1_frame_header_crc(f.data());
    test_bytes::put_le16(f, crc);
    test_bytes::put_le16(f, P1_END_MAGIC);
    return f;
}

Bytes p2_frame(unsigned type, unsigned length)
{
    Bytes f = {0xCC, 0xAA, static_cast<u_int8_t>(1 | type << 3),
               static_cast<u_int8_t>(type == eFrameType_Data ? 16 : 12)};
    test_bytes::put_le16(f, type == eFrameType_Data ? length : static_cast<unsigned>(E_RESPONE));
    f.resize(16 + (type == eFrameType_Data ? length : 0), 0x22);
    test_bytes::put_le16(f, p2_frame_crc(f.data(), type == eFrameType_Data ? length : 0));
    test_bytes::put_le16(f, P2_END_MAGIC);
    return f;
}

struct Case {
    const char* name;
    bool session;
    Bytes frame;
    std::function<void(Bytes&)> damage;
    frame_verdict verdict;
    u_int32_t size; // 0: not known from the header
    int code;       // the codec's frame type number
};

TEST(FrameScan, NamesTheFirstTestEachCandidateFails)
{
    const auto none = [](Bytes&) {};
    const std::vector<Case> cases = {
        {"physical control", false, p1_frame(eFrameType_Respone, 0), none, FRAME_OK, 16, eFrameType_Respone},
        {"physical data", false, p1_frame(eFrameType_Data, 40), none, FRAME_OK, 56, eFrameType_Data},
        {"physical short", false, p1_frame(eFrameType_Data, 40), [](Bytes& f) { f.resize(30); }, FRAME_NEED_MORE,
         56, eFrameType_DataNotEnough},
        {"physical magic", false, p1_frame(eFrameType_Data, 4), [](Bytes& f) { f[1] = 0; }, FRAME_BAD_MAGIC, 0,
         eFrameType_Undefined},
        {"physical version", false, p1_frame(eFrameType_Data, 4), [](Bytes& f) { f[2] ^= 2; }, FRAME_BAD_VERSION, 0,
         eFrameType_Undefined},
        {"physical type", false, p1_frame(eFrameType_Data, 4), [](Bytes& f) { f[2] = 1 | 7 << 3; }, FRAME_BAD_TYPE, 0,
         eFrameType_Undefined},
        {"physical end magic", false, p1_frame(eFrameType_Data, 4), [](Bytes& f) { f.back() ^= 1; },
         FRAME_BAD_END_MAGIC, 20, eFrameType_Undefined},
        {"physical header checksum", false, p1_frame(eFrameType_Data, 4), [](Bytes& f) { f[6] ^= 1; },
         FRAME_BAD_HEADER_CRC, 20, eFrameType_Undefined},
        // The physical checksum does not cover the payload.
        {"physical payload", false, p1_frame(eFrameType_Data, 4), [](Bytes& f) { f[13] ^= 1; }, FRAME_OK, 20,
         eFrameType_Data},
        {"session control", true, p2_frame(eFrameType_Respone, 0), none, FRAME_OK, 20, eFrameType_Respone},
        {"session data", true, p2_frame(eFrameType_Data, 30), none, FRAME_OK, 50, eFrameType_Data},
        {"session short header", true, p2_frame(eFrameType_Data, 30), [](Bytes& f) { f.resize(2); },
         FRAME_NEED_MORE, 0, eFrameType_DataNotEnough},
        {"session version", true, p2_frame(eFrameType_Data, 30), [](Bytes& f) { f[2] ^= 4; }, FRAME_BAD_VERSION, 0,
         eFrameType_Undefined},
        {"session length", true, p2_frame(eFrameType_Data, 30), [](Bytes& f) { f[5] = 0x10; }, FRAME_BAD_LENGTH, 0,
         eFrameType_Undefined},
        {"session end magic", true, p2_frame(eFrameType_Data, 30), [](Bytes& f) { f.back() = 0; },
         FRAME_BAD_END_MAGIC, 50, eFrameType_Undefined},
        {"session data checksum", true, p2_frame(eFrameType_Data, 30), [](Bytes& f) { f[20] ^= 1; }, FRAME_BAD_CRC,
         50, eFrameType_DataFrameBad},
        {"session control checksum", true, p2_frame(eFrameType_Respone, 0), [](Bytes& f) { f[12] ^= 1; },
         FRAME_BAD_CRC, 20, eFrameType_Undefined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = c.frame;
        c.damage(f);
        const Bytes buf = cat({{1, 2, 3}, f});
        const auto n = static_cast<u_int32_t>(buf.size());
        const frame_candidate got =
            c.session ? p2_frame_classify(buf.data(), 3, n, 1024) : p1_frame_classify(buf.data(), 3, n);
        EXPECT_EQ(got.offset, 3u);
        EXPECT_EQ(got.verdict, c.verdict) << frame_verdict_text(got.verdict);
        EXPECT_EQ(got.size, c.size);
        EXPECT_EQ(c.session ? p2_frame_code(&got) : p1_frame_code(&got), c.code);
    }
}

TEST(FrameScan, AnOffsetPastTheHeaderMakesADataFrameUndeliverable)
{
    Bytes f = p2_frame(eFrameType_Data, 8);
    f[3] = 17;
    const u_int16_t crc = p2_frame_crc(f.data(), 8);
    f[24] = static_cast<u_int8_t>(crc);
    f[25] = static_cast<u_int8_t>(crc >> 8);
    const frame_candidate c = p2_frame_classify(f.data(), 0, static_cast<u_int32_t>(f.size()), 1024);
    EXPECT_EQ(c.verdict, FRAME_BAD_OFFSET);
    EXPECT_EQ(p2_frame_code(&c), eFrameType_DataFrameBad);
}

struct Seen {
    std::vector<frame_candidate> all;
    static void add(void* self, const frame_candidate* c) { static_cast<Seen*>(self)->all.push_back(*c); }
};

TEST(FrameScan, APhysicalPassSkipsRejectedCandidatesUpToAFrame)
{
    Bytes bad = p1_frame(eFrameType_Data, 4);
    bad[6] ^= 1;
    const Bytes good = p1_frame(eFrameType_Ctrl, 0);
    const Bytes buf = cat({{0xAB, 9}, bad, good, {0xAB}});
    Seen seen;
    const frame_pass pass = p1_frame_search(buf.data(), static_cast<u_int32_t>(buf.size()), Seen::add, &seen);
    EXPECT_EQ(pass.outcome, FRAME_PASS_FRAME);
    EXPECT_EQ(pass.skipped, 2u + bad.size());
    EXPECT_EQ(pass.frame.size, 16u);
    ASSERT_EQ(seen.all.size(), 3u);
    EXPECT_EQ(seen.all[0].verdict, FRAME_BAD_MAGIC);
    EXPECT_EQ(seen.all[1].verdict, FRAME_BAD_HEADER_CRC);
    EXPECT_EQ(seen.all[1].offset, 2u);

    const Bytes tail = {1, 0xAB, 0xFE};
    const frame_pass wait = p1_frame_search(tail.data(), 3, nullptr, nullptr);
    EXPECT_EQ(wait.outcome, FRAME_PASS_WAIT);
    EXPECT_EQ(wait.frame.offset, 1u);
    const Bytes stray = {1, 2, 3};
    const frame_pass none = p1_frame_search(stray.data(), 3, nullptr, nullptr);
    EXPECT_EQ(none.outcome, FRAME_PASS_NONE);
    EXPECT_EQ(none.skipped, 3u);
}

TEST(FrameScan, ASessionPassStopsAtANonFrameButPassesOverABadDataFrame)
{
    Bytes bad = p2_frame(eFrameType_Data, 6);
    bad[18] ^= 1;
    const Bytes good = p2_frame(eFrameType_Respone, 0);
    const Bytes buf = cat({{7}, bad, good});
    const frame_pass pass = p2_frame_search(buf.data(), static_cast<u_int32_t>(buf.size()), 1024, nullptr, nullptr);
    EXPECT_EQ(pass.outcome, FRAME_PASS_FRAME);
    EXPECT_EQ(pass.skipped, 1u + bad.size());

    const Bytes lone = cat({{0xCC, 0x01}, good});
    const frame_pass first = p2_frame_search(lone.data(), static_cast<u_int32_t>(lone.size()), 1024, nullptr, nullptr);
    EXPECT_EQ(first.outcome, FRAME_PASS_STRAY);
    EXPECT_EQ(first.skipped, 1u); // the start byte alone, so the next pass moves on
    const Bytes late = cat({{5, 6, 0xCC, 0x01}, good});
    const frame_pass later = p2_frame_search(late.data(), static_cast<u_int32_t>(late.size()), 1024, nullptr, nullptr);
    EXPECT_EQ(later.outcome, FRAME_PASS_STRAY);
    EXPECT_EQ(later.skipped, 2u);
}

} // namespace
