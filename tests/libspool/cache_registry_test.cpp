// The registry of named caches, the clock, and the layout of the records
// that other libraries build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache_fixture.h"
#include "os.h"
#include "os_test_clock.h"

namespace {

using namespace spool_test;

// The second open asks for 200 bytes and 9 seconds, yet 100 and 5 stay in force: for a name
// already held, the parameters of a later open are ignored.
TEST(CacheRegistry, ReopeningANameReturnsTheSameCacheWithItsFirstParameters)
{
    T_QUEUE* first = Cache_Open("cache[p2]", T_QUEUEPARAM{100, 5});
    T_QUEUE* again = Cache_Open("cache[p2]", T_QUEUEPARAM{200, 9});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(again, first);
    EXPECT_EQ(first->_tcc.u32LimitMemSize, 100u);
    EXPECT_EQ(first->_tcc.u32DataTimeOutSec, 5u);
    EXPECT_EQ(first->_tcc.u32UseMemSize, 0u);
    EXPECT_EQ(first->_size, 0);
    EXPECT_EQ(first->_head, nullptr);
}

// Each variant differs from the first name in one respect: letter case, one character more, or one
// fewer. A comparison that stopped at the shorter length would hand two of them the same cache.
TEST(CacheRegistry, NamesCompareExactlyAndCaseSensitively)
{
    T_QUEUE* a = Cache_Open("cache[p2]", T_QUEUEPARAM{1, 1});
    T_QUEUE* upper = Cache_Open("CACHE[p2]", T_QUEUEPARAM{1, 1});
    T_QUEUE* longer = Cache_Open("cache[p2]x", T_QUEUEPARAM{1, 1});
    T_QUEUE* shorter = Cache_Open("cache[p2", T_QUEUEPARAM{1, 1});
    ASSERT_TRUE(a && upper && longer && shorter);
    EXPECT_NE(a, upper);
    EXPECT_NE(a, longer);
    EXPECT_NE(a, shorter);
    EXPECT_NE(longer, shorter);
}

TEST(CacheRegistry, EightSlotsThenFullThenTheFreedSlotIsReused)
{
    T_QUEUE* queues[8];
    for (int i = 0; i < 8; ++i) {
        queues[i] = Cache_Open(("cache" + std::to_string(i)).c_str(), T_QUEUEPARAM{1000, 10});
        ASSERT_NE(queues[i], nullptr) << i;
        for (int j = 0; j < i; ++j)
            EXPECT_NE(queues[i], queues[j]);
    }
    EXPECT_EQ(Cache_Open("ninth", T_QUEUEPARAM{1000, 10}), nullptr);
    // A full registry still answers for the names it holds.
    EXPECT_EQ(Cache_Open("cache5", T_QUEUEPARAM{1, 1}), queues[5]);

    // A task in cache6 serves as a witness: its count must still be 1 after cache3 is closed and
    // its slot is taken again.
    ASSERT_EQ(queues[6]->create(queues[6], box(key(1), 10, 1)), e_OK);
    EXPECT_EQ(Cache_Close("cache3"), e_OK);
    T_QUEUE* ninth = Cache_Open("ninth", T_QUEUEPARAM{77, 3});
    EXPECT_EQ(ninth, queues[3]); // the lowest free slot
    EXPECT_EQ(ninth->_tcc.u32LimitMemSize, 77u);
    EXPECT_EQ(queues[6]->_size, 1); // the other caches are untouched
    // "ninth" took the slot that cache3 gave up, so the registry is full again, and a closed name
    // has no claim on its old slot.
    EXPECT_EQ(Cache_Open("cache3", T_QUEUEPARAM{1, 1}), nullptr);
}

// The close result has its own column because it does not follow the open: an overlong name cannot
// be opened, yet closing it reports e_OK, while null and empty names fail at both.
struct NameCase {
    const char* what;
    std::string name;
    // A std::string cannot hold a null pointer, so this flag makes the loop pass nullptr in place
    // of the name.
    bool null_name;
    bool opens;
    E_TASKTYPE close_result;
};

TEST(CacheRegistry, NamesThatAreRefused)
{
    const NameCase cases[] = {
        {"null", "", true, false, e_FAIL},
        {"empty", "", false, false, e_FAIL},
        {"127 characters", std::string(127, 'n'), false, true, e_OK},
        {"128 characters", std::string(128, 'n'), false, false, e_OK},
        {"300 characters", std::string(300, 'n'), false, false, e_OK},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        const char* name = c.null_name ? nullptr : c.name.c_str();
        T_QUEUE* q = Cache_Open(name, T_QUEUEPARAM{10, 10});
        EXPECT_EQ(q != nullptr, c.opens);
        EXPECT_EQ(Cache_Close(name), c.close_result);
    }
    // A refused long name takes no slot and does not alias its 127-character start.
    T_QUEUE* prefix = Cache_Open(std::string(127, 'm').c_str(), T_QUEUEPARAM{10, 10});
    ASSERT_NE(prefix, nullptr);
    // If the name were cut to 127 characters before the lookup, this open would find the cache
    // above and return it.
    EXPECT_EQ(Cache_Open((std::string(127, 'm') + "x").c_str(), T_QUEUEPARAM{10, 10}), nullptr);
    // Seven more caches and the prefix fill the eight slots exactly, so the last open fails if the
    // refused name used one up.
    for (int i = 0; i < 7; ++i)
        EXPECT_NE(Cache_Open(("more" + std::to_string(i)).c_str(), T_QUEUEPARAM{1, 1}), nullptr) << i;
}

TEST(CacheRegistry, ClosingTwiceIsHarmless)
{
    T_QUEUE* kept = Cache_Open("kept", T_QUEUEPARAM{100, 5});
    T_QUEUE* q = Cache_Open("twice", T_QUEUEPARAM{100, 5});
    ASSERT_TRUE(kept && q);
    ASSERT_EQ(kept->create(kept, box(key(1), 10, 1)), e_OK);
    EXPECT_EQ(Cache_Close("twice"), e_OK);
    EXPECT_EQ(Cache_Close("twice"), e_OK);
    EXPECT_EQ(Cache_Close("never opened"), e_OK);
    // Neither the repeated close nor the close of an unknown name may reach another slot, so the
    // task in "kept" is still counted.
    EXPECT_EQ(kept->_size, 1);
    EXPECT_EQ(Cache_Open("kept", T_QUEUEPARAM{1, 1}), kept);
}

TEST(CacheRegistry, ClosingReleasesEveryTaskAndReopeningGivesAnEmptyCache)
{
    T_QUEUE* q = Cache_Open("full", T_QUEUEPARAM{100000, 5});
    ASSERT_NE(q, nullptr);
    for (unsigned t = 1; t <= 3; ++t) {
        ASSERT_EQ(q->create(q, box(key(t), 10000, 10)), e_OK);
        for (u_int32_t id = 0; id < 10; ++id) {
            const Bytes bytes = payload(id, 100);
            ASSERT_EQ(q->push(q, block(key(t), id, bytes)), e_OK);
        }
    }
    // The two tags leave packets in different states for the close to release: packet 4 keeps its
    // record without data, packet 5 is gone, and the others still hold both.
    q->tag(q, key(2), 4, eTAG_REMOVE);
    q->tag(q, key(2), 5, eTAG_DELETE);
    // Pushing and tagging leave _size and the used bytes alone, so a recount is needed before the
    // preconditions below mean anything.
    q->update(q, 0);
    ASSERT_EQ(q->_size, 3);
    ASSERT_GT(q->_tcc.u32UseMemSize, 0u);

    EXPECT_EQ(Cache_Close("full"), e_OK); // the sanitizer builds catch any packet left behind
    T_QUEUE* again = Cache_Open("full", T_QUEUEPARAM{50, 7});
    ASSERT_EQ(again, q);
    EXPECT_EQ(again->_size, 0);
    EXPECT_EQ(again->_head, nullptr);
    EXPECT_EQ(again->_tail, nullptr);
    EXPECT_EQ(again->_current, nullptr);
    EXPECT_EQ(again->_tcc.u32UseMemSize, 0u);
    EXPECT_EQ(again->_tcc.u32LimitMemSize, 50u);
    EXPECT_EQ(again->_tcc.u32DataTimeOutSec, 7u);
    // The box asks for exactly the new limit of 50, so a single used byte carried over from the
    // earlier cache would have it refused.
    EXPECT_EQ(again->create(again, box(key(1), 50, 1)), e_OK);
}

TEST(CacheRegistry, ClosedSlotIsClearedOperationTableIncluded)
{
    T_QUEUE* q = Cache_Open("cleared", T_QUEUEPARAM{100, 5});
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q->create, nullptr);
    EXPECT_NE(q->close, nullptr);
    EXPECT_NE(q->_lockMutex, nullptr);
    Cache_Close("cleared");
    // q is still read after the close, which works because the registry's slot outlives the cache
    // in it. The comparison covers the whole record, so the operation pointers and the mutex must
    // be gone too.
    T_QUEUE zero = {};
    EXPECT_EQ(std::memcmp(q, &zero, sizeof zero), 0);
}

TEST(CacheRegistry, QueueMadeByCreateQueueWorksWithoutARegistrySlot)
{
    T_QUEUE q = {};
    createQueue(&q);
    // The limits are set by hand because createQueue takes none. They must be in place before the
    // create, since a limit of 0 refuses a finite box of 50 bytes.
    q._tcc.u32LimitMemSize = 100;
    q._tcc.u32DataTimeOutSec = 10;
    ASSERT_EQ(q.create(&q, box(key(1), 50, 1)), e_OK);
    const Bytes bytes = payload(0, 4);
    ASSERT_EQ(q.push(&q, block(key(1), 0, bytes)), e_OK);
    destoryQueue(&q); // runs the queue's close
    EXPECT_EQ(q._head, nullptr);
    EXPECT_EQ(q._size, 0);
    EXPECT_EQ(q._tcc.u32LimitMemSize, 0u);
}

// The cache reads the process's clock: frozen and moved by a test in
// another module, it follows.
TEST(CacheClock, FollowsTheProcessClock)
{
    os_test_clock_freeze();
    const auto before = static_cast<u_int32_t>(SYSClock());
    EXPECT_EQ(before, static_cast<u_int32_t>(os_monotonic_ms()));
    os_test_clock_advance(1000);
    // Unsigned subtraction gives 1000 even if the 32-bit reading wraps between the two samples.
    EXPECT_EQ(static_cast<u_int32_t>(SYSClock()) - before, 1000u); // as the cache compares stamps
}

TEST(CacheClock, IsTheMonotonicClockInWrappingThirtyTwoBits)
{
    const auto mono = static_cast<u_int32_t>(os_monotonic_ms());
    const auto clock = static_cast<u_int32_t>(SYSClock());
    // The monotonic clock is read first, so the difference is the small gap between the calls. A
    // clock that lagged behind would wrap to a huge unsigned value and fail as well.
    EXPECT_LT(clock - mono, 100u);
}

// The bit-field bytes are what other libraries build and read; their bits
// must sit at the same bits on every compiler, from the least significant.
TEST(CacheRecords, BitFieldBytesHoldTheirFieldsFromTheLeastSignificantBit)
{
    T_Box b = {};
    b.u8Priority = 3;
    b.u8Mode = 1;
    b.u8Type = 5;
    b.u8Reserve = 2;
    u_int8_t byte = 0;
    // A bit-field has no address and no offsetof, so its byte is reached as the one just before
    // uDestMac. A member put between them would break this.
    std::memcpy(&byte, reinterpret_cast<const u_int8_t*>(&b) + offsetof(T_Box, uDestMac) - 1, 1);
    // The fields take 2, 1, 3 and 2 bits from the bottom: 3 + 4 + 40 + 128 = 175.
    EXPECT_EQ(byte, 3u | 1u << 2 | 5u << 3 | 2u << 6);

    T_TASKDATA_OUT out = {};
    out.TB_Info.u8Priority = 5;
    out.TB_Info.u8Type = 17;
    std::memcpy(&byte, reinterpret_cast<const u_int8_t*>(&out) + offsetof(T_TASKDATA_OUT, TB_Info.uDestMac) - 1, 1);
    // This record divides its byte differently from T_Box, with three bits of priority below five
    // of type: 5 + 136 = 141.
    EXPECT_EQ(byte, 5u | 17u << 3);
}

} // namespace
