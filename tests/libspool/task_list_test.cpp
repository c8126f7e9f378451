// The task list: ordering, lookup by key, memory accounting, the data
// ceiling, time stamps and expiry, removal, and the get/set options.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cache_fixture.h"
#include "os.h"
#include "os_test_clock.h"

namespace {

using namespace spool_test;

using TaskList = CacheTest;

TEST_F(TaskList, TasksAreOrderedByPriorityThenByCreation)
{
    // Priority 3 goes to key(1) and key(5), 2 to key(0) and key(2), 1 to key(3) and 0 to key(4). A
    // higher number comes first, and equal ones keep the order of creation.
    const unsigned priorities[] = {2, 3, 2, 1, 0, 3};
    for (unsigned i = 0; i < 6; ++i) {
        ASSERT_EQ(q->create(q, box(key(i), 100, 1, priorities[i])), e_OK);
        ASSERT_EQ(push_packet(key(i), 0), e_OK);
    }
    const std::vector<u_int64_t> expected = {key(1), key(5), key(0), key(2), key(3), key(4)};
    EXPECT_EQ(task_keys(q), expected);
    EXPECT_EQ(q->_tail->elem.UTAG.key, key(4));

    // The list command gets no length, so the buffer must have room for one 64-bit key per task,
    // here six.
    std::vector<u_int64_t> listed(6, 0);
    ASSERT_EQ(q->get(q, CMD_GETUTAGLIST, 0, reinterpret_cast<unsigned int*>(listed.data())), e_OK);
    EXPECT_EQ(listed, expected);

    T_TASKDATA_OUT out;
    ASSERT_EQ(q->pop(q, 0, &out), e_OK);
    EXPECT_EQ(out.UTAG.key, key(1)); // tag 0 serves the first task, of priority 3
}

TEST_F(TaskList, CreatingAPresentKeyChangesNothing)
{
    // key(1) has the higher priority and so stands first, which makes it the task that key 0
    // refers to in the second row.
    ASSERT_EQ(q->create(q, box(key(1), 100, 3, ePRIORITY_NORM)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    ASSERT_EQ(q->create(q, box(key(2), 100, 3, ePRIORITY_MIN)), e_OK);

    struct Case {
        const char* what;
        u_int64_t key;
    } cases[] = {{"same key", key(1)}, {"key 0 on a non-empty cache", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Size, count, priority, mode and type all differ from those key(1) was created with, so
        // any field taken over from the new box would show below.
        EXPECT_EQ(q->create(q, box(c.key, 5, 9, ePRIORITY_HIGH, eBOX_INSERT, eBOX_INFINITE)), e_OK);
        EXPECT_EQ(task_keys(q), (std::vector<u_int64_t>{key(1), key(2)}));
        const L0_ELEMENT_T& t = find_task(q, key(1))->elem;
        EXPECT_EQ(t.u32TotalSize, 100u);
        EXPECT_EQ(t.u16NodeCnt, 3u);
        EXPECT_EQ(t.u8Priority, ePRIORITY_NORM);
        EXPECT_EQ(t.u8Mode, eBOX_REPLACE);
        EXPECT_EQ(t.u8TaskType, eBOX_FINITE);
        EXPECT_EQ(packet_ids(find_task(q, key(1))), std::vector<u_int32_t>{0});
    }
}

TEST_F(TaskList, KeyZeroMakesATaskOnlyInAnEmptyCache)
{
    // Key 0 normally means the first task. With no task to refer to, the create makes one whose
    // key really is 0, and the second create then finds it.
    ASSERT_EQ(q->create(q, box(0, 100, 2)), e_OK);
    ASSERT_EQ(q->_size, 1);
    EXPECT_EQ(q->_head->elem.UTAG.key, 0u);
    ASSERT_EQ(push_packet(0, 0), e_OK);
    ASSERT_EQ(q->create(q, box(0, 100, 2)), e_OK);
    EXPECT_EQ(q->_size, 1);
}

TEST(TaskListMemory, FiniteTasksAreHeldToTheCacheLimit)
{
    // A finite box is refused when the bytes used at the last recount plus its own total exceed
    // the limit of 100: 40 + 60 fits, 40 + 61 does not. In 32 bits, 40 + 0xFFFFFFFF would come out
    // as 39 and pass, so the sum has to be made in a wider type or avoided.
    struct Case {
        const char* what;
        u_int32_t unconsumed; // bytes a first finite task holds at the last recount
        unsigned type;
        u_int32_t total;
        E_TASKTYPE expected;
    } cases[] = {
        {"fits exactly", 40, eBOX_FINITE, 60, e_OK},
        {"one byte too many", 40, eBOX_FINITE, 61, e_FAIL},
        {"same box, infinite", 40, eBOX_INFINITE, 61, e_OK},
        {"any non-zero type is infinite", 40, 5, 1000, e_OK},
        {"larger than the limit alone", 0, eBOX_FINITE, 101, e_FAIL},
        {"creating reserves nothing", 0, eBOX_FINITE, 100, e_OK},
        {"a size near 4 GiB does not wrap", 40, eBOX_FINITE, 0xFFFFFFFFu, e_FAIL},
        {"a size of 0 fits a full cache", 100, eBOX_FINITE, 0, e_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row opens its own cache and closes it at the end, so used bytes do not carry over
        // to the next row.
        T_QUEUE* q = Cache_Open("limit", T_QUEUEPARAM{100, 60});
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(q->create(q, box(key(1), 100, 1)), e_OK);
        if (c.unconsumed > 0) {
            const Bytes bytes = payload(0, c.unconsumed);
            ASSERT_EQ(q->push(q, block(key(1), 0, bytes)), e_OK);
        }
        // This passes even when key(1) holds bytes: the cache's used total is still 0, since a
        // push changes the task's own count and not u32UseMemSize.
        ASSERT_EQ(q->create(q, box(key(9), 100, 1)), e_OK); // a second box after "reserves nothing"
        // The update brings the pushed bytes into u32UseMemSize, the figure that the create under
        // test is measured against.
        q->update(q, 0);
        ASSERT_EQ(q->_tcc.u32UseMemSize, c.unconsumed);
        EXPECT_EQ(q->create(q, box(key(2), c.total, 1, ePRIORITY_NORM, eBOX_REPLACE, c.type)), c.expected);
        EXPECT_EQ(find_task(q, key(2)) != nullptr, c.expected == e_OK);
        Cache_Close("limit");
    }
}

TEST_F(TaskList, ConsumedBytesCountAgainAfterARecount)
{
    // The ceiling is 10 bytes. After 6, another 6 would make 12 and is refused, while 4 reaches 10
    // exactly and is stored.
    ASSERT_EQ(q->create(q, box(key(1), 10, 5)), e_OK);
    const Bytes six = payload(0, 6);
    ASSERT_EQ(q->push(q, block(key(1), 0, six)), e_OK);
    L0_ELEMENT_T& task = find_task(q, key(1))->elem;
    // An old stamp makes a refresh visible. The accepted push further down replaces it with a
    // current one before the update runs, so the sweep does not take the task for expired.
    task.u32TimeStamp = 1234;

    EXPECT_EQ(q->push(q, block(key(1), 1, six)), e_DATA_FULL);
    EXPECT_EQ(packet_ids(find_task(q, key(1))), std::vector<u_int32_t>{0});
    EXPECT_EQ(task.u32TimeStamp, 1234u); // a refused packet refreshes nothing
    const Bytes four = payload(1, 4);
    EXPECT_EQ(q->push(q, block(key(1), 1, four)), e_OK); // up to the ceiling exactly

    ASSERT_EQ(q->tag(q, key(1), 0, eTAG_REMOVE), e_OK);
    EXPECT_EQ(q->push(q, block(key(1), 2, six)), e_DATA_FULL); // tagging alone lowers nothing
    // The recount drops the consumed 6 bytes and leaves 4, after which a packet of 6 fits again at
    // exactly 10.
    ASSERT_EQ(q->update(q, key(1)), e_OK);
    EXPECT_EQ(task.l0UsedMemSize, 4u);
    EXPECT_EQ(q->push(q, block(key(1), 2, six)), e_OK);
}

TEST_F(TaskList, PushRefusesBadBlocksAndUnknownTasks)
{
    ASSERT_EQ(q->create(q, box(key(1), 100, 5)), e_OK);
    // The stamp marks key(1) as untouched: none of the refused blocks, including the one for
    // another task, may store a packet or refresh it.
    find_task(q, key(1))->elem.u32TimeStamp = 1234;
    const Bytes bytes = payload(0, 4);
    T_DataBlock empty = block(key(1), 0, bytes);
    empty.u16DataSize = 0;
    T_DataBlock no_data = block(key(1), 0, bytes);
    no_data.pu8Data = nullptr;
    struct Case {
        const char* what;
        T_DataBlock db;
    } cases[] = {
        {"empty block", empty},
        {"no data", no_data},
        {"unknown task", block(key(7), 0, bytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(q->push(q, c.db), e_FAIL);
        EXPECT_EQ(find_task(q, key(1))->elem.head, nullptr);
        EXPECT_EQ(find_task(q, key(1))->elem.u32TimeStamp, 1234u);
    }
}

TEST_F(TaskList, WhichPushesRefreshTheTimeStamp)
{
    struct Case {
        const char* what;
        unsigned stamp_option;
        bool duplicate;
        bool refreshed;
    } cases[] = {
        {"stored with eTS_DEF", eTS_DEF, false, true},
        {"stored with eTS_NOTUPDATE", eTS_NOTUPDATE, false, false},
        {"refused duplicate, eTS_NOTUPDATE", eTS_NOTUPDATE, true, true},
    };
    // The box uses the default mode, which refuses duplicates. That is why the last row's second
    // packet 0 counts as refused.
    ASSERT_EQ(q->create(q, box(key(1), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    L0_ELEMENT_T& task = find_task(q, key(1))->elem;
    u_int32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // So old a stamp would not survive a sweep. Nothing in this loop creates or updates, so
        // the task stays.
        task.u32TimeStamp = 1; // long ago
        // Rows without a duplicate take the ids 1 and 2, and the last row pushes 0 again, so the
        // list ends as 0, 1, 2.
        EXPECT_EQ(push_packet(key(1), c.duplicate ? 0 : id++, 8, c.stamp_option), e_OK);
        EXPECT_EQ(task.u32TimeStamp != 1, c.refreshed);
    }
    EXPECT_EQ(packet_ids(find_task(q, key(1))), (std::vector<u_int32_t>{0, 1, 2}));
}

// The clock is frozen, so ages are exact. key(1) is stamped at 0 ms, key(2) at 2000 and key(3) at
// 5000, against a time-out of 5000 ms. At 5000 key(1) is exactly due and stays; at 5001 it goes.
TEST_F(TaskList, StampedTasksExpireAndNeverStampedTasksStay)
{
    os_test_clock_freeze();
    q->_tcc.u32DataTimeOutSec = 5;
    for (unsigned t = 1; t <= 4; ++t)
        ASSERT_EQ(q->create(q, box(key(t), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    os_test_clock_advance(2000);
    ASSERT_EQ(push_packet(key(2), 0), e_OK);
    os_test_clock_advance(3000);
    ASSERT_EQ(push_packet(key(3), 0), e_OK);
    // key(4) is never stamped
    ASSERT_EQ(push_packet(key(1), 1, 8, eTS_NOTUPDATE), e_OK); // a push-back keeps it due
    q->update(q, 0);
    EXPECT_EQ(q->_size, 4) << "a task exactly at its time-out stays";
    os_test_clock_advance(1);
    EXPECT_EQ(q->update(q, 0), e_OK);
    EXPECT_EQ(task_keys(q), (std::vector<u_int64_t>{key(2), key(3), key(4)}));
    EXPECT_EQ(q->_size, 3);

    // The time is now 7001 ms, which makes key(2) 5001 ms old and key(3) only 2001.
    os_test_clock_advance(2000); // key(2) is overdue now
    ASSERT_EQ(q->create(q, box(key(2), 1000, 10)), e_OK); // present: no sweep
    EXPECT_EQ(q->_size, 3);
    // The sweep belongs to the creation of a new task. It removes key(2), while key(4) and the new
    // key(5) stay because they have no stamp.
    ASSERT_EQ(q->create(q, box(key(5), 1000, 10)), e_OK); // a new task sweeps
    EXPECT_EQ(task_keys(q), (std::vector<u_int64_t>{key(3), key(4), key(5)}));
}

TEST_F(TaskList, ARefreshThroughSetRestartsTheTimeOut)
{
    os_test_clock_freeze();
    q->_tcc.u32DataTimeOutSec = 1;
    ASSERT_EQ(q->create(q, box(key(1), 1000, 10)), e_OK);
    ASSERT_EQ(q->create(q, box(key(2), 1000, 10)), e_OK);
    ASSERT_EQ(q->create(q, box(key(3), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    ASSERT_EQ(push_packet(key(2), 0), e_OK);
    // key(3) is never stamped
    os_test_clock_advance(600);
    u_int64_t refreshed = key(2);
    // At 600 ms key(2) gets a new stamp. At 1200 ms it is 600 ms old and stays, while key(1) is
    // 1200 ms old and has passed the time-out of 1000.
    EXPECT_EQ(q->set(q, CMD_SET_TIMECLOCK, 0, word_at(refreshed)), e_OK);
    q->update(q, 0);
    EXPECT_EQ(q->_size, 3);
    os_test_clock_advance(600);
    q->update(q, 0);
    EXPECT_EQ(task_keys(q), (std::vector<u_int64_t>{key(2), key(3)}));
}

// The cache's clock is 32 bits wide and 0 means "never stamped": a refresh
// when the clock reads 0 must still leave a stamp that expires, and a stamp
// taken just before the clock wraps expires just after.
TEST_F(TaskList, StampsExpireAcrossTheClocksWrapAndAtZero)
{
    os_test_clock_freeze();
    q->_tcc.u32DataTimeOutSec = 1;
    // The cache sees the low 32 bits of the clock, so the distance to the wrap is worked out from
    // those.
    const auto low = static_cast<u_int32_t>(os_monotonic_ms());
    // The unsigned arithmetic gives the advance that takes the reading to 4294966796, which is
    // 2^32 - 500.
    os_test_clock_advance(0u - low - 500u); // 500 ms before the wrap
    ASSERT_EQ(q->create(q, box(key(1), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    os_test_clock_advance(500); // the clock reads 0
    ASSERT_EQ(static_cast<u_int32_t>(SYSClock()), 0u);
    ASSERT_EQ(q->create(q, box(key(2), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(2), 0), e_OK);
    // Storing the reading of 0 as it is would turn the task into one that was never stamped and
    // never expires.
    EXPECT_NE(find_task(q, key(2))->elem.u32TimeStamp, 0u);
    os_test_clock_advance(501);
    // The clock now reads 501. Subtracted in 32 bits, the stamp of key(1) gives an age of 1001 ms,
    // just past the time-out, while key(2) is only about half a second old.
    q->update(q, 0);
    EXPECT_EQ(task_keys(q), std::vector<u_int64_t>{key(2)});
    os_test_clock_advance(1000);
    q->update(q, 0);
    EXPECT_EQ(q->_size, 0);
}

TEST_F(TaskList, RemovalKeepsEveryOtherTaskInPlace)
{
    for (unsigned t = 1; t <= 5; ++t)
        ASSERT_EQ(q->create(q, box(key(t), 1000, 10)), e_OK);
    // Found through _current: the task that the last lookup left there.
    ASSERT_EQ(q->update(q, key(4)), e_OK);
    ASSERT_EQ(q->_current->elem.UTAG.key, key(4));
    EXPECT_EQ(q->del(q, key(4)), e_OK);
    // The removed task was the one _current pointed at, so the pointer must be cleared or the next
    // lookup would follow it into released memory.
    EXPECT_EQ(q->_current, nullptr);
    EXPECT_EQ(task_keys(q), (std::vector<u_int64_t>{key(1), key(2), key(3), key(5)}));

    // The same again with the last task: _tail has to step back to key(3), or the create of key(6)
    // would link behind a task that is gone.
    ASSERT_EQ(q->update(q, key(5)), e_OK);
    EXPECT_EQ(q->del(q, key(5)), e_OK); // the tail
    EXPECT_EQ(q->_tail->elem.UTAG.key, key(3));
    ASSERT_EQ(q->create(q, box(key(6), 1000, 10)), e_OK);
    EXPECT_EQ(task_keys(q), (std::vector<u_int64_t>{key(1), key(2), key(3), key(6)}));
    EXPECT_EQ(q->_tail->elem.UTAG.key, key(6));
    EXPECT_EQ(q->del(q, key(42)), e_OK); // nothing to remove
    // The create of key(6) counted four tasks in its sweep, and deleting an unknown key changes
    // nothing.
    EXPECT_EQ(q->_size, 4);
}

TEST_F(TaskList, DelWithKeyZeroRemovesTheFirstTaskAndSizeWaitsForARecount)
{
    ASSERT_EQ(q->create(q, box(key(1), 1000, 10)), e_OK);
    ASSERT_EQ(q->create(q, box(key(2), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    EXPECT_EQ(q->del(q, 0), e_OK);
    EXPECT_EQ(task_keys(q), std::vector<u_int64_t>{key(2)});
    // del unlinks the task at once but leaves _size alone; the next sweep corrects it. Until then
    // _size can be 2 with no task in the list, so code that goes by it must check _head as well.
    EXPECT_EQ(q->_size, 2);
    EXPECT_EQ(q->del(q, 0), e_OK);
    EXPECT_EQ(q->_size, 2);
    EXPECT_EQ(q->_head, nullptr);
    // The stale count does not make pop, peek or tag look into an empty list.
    T_TASKDATA_OUT out;
    EXPECT_EQ(q->pop(q, 0, &out), e_DATA_NULL);
    EXPECT_EQ(q->peek(q, 0, 0, &out), e_DATA_NULL);
    EXPECT_EQ(q->tag(q, 0, 0, eTAG_DEF), e_DATA_NULL);
    // There is no task to find, hence e_FAIL, but the recount still runs and brings _size to 0.
    EXPECT_EQ(q->update(q, 0), e_FAIL);
    EXPECT_EQ(q->_size, 0);
}

TEST_F(TaskList, UpdateOfAnUnknownTagFailsButStillSweepsAndRecounts)
{
    q->_tcc.u32DataTimeOutSec = 5;
    ASSERT_EQ(q->create(q, box(key(1), 1000, 10)), e_OK);
    ASSERT_EQ(q->create(q, box(key(2), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(2), 0, 30), e_OK);
    // The clock is frozen before the stamps are set, so at the update key(1) is exactly 6000 ms
    // old, past its 5000, and key(2) is 0 ms old.
    os_test_clock_freeze();
    u_int64_t stale = key(1), fresh = key(2);
    ASSERT_EQ(q->set(q, CMD_SET_TIMECLOCK, 0, word_at(stale)), e_OK);
    os_test_clock_advance(6000);
    ASSERT_EQ(q->set(q, CMD_SET_TIMECLOCK, 0, word_at(fresh)), e_OK);
    // No task has this key, so none gets its packets recounted. The 30 used bytes come from the
    // count that the push kept in key(2).
    EXPECT_EQ(q->update(q, key(9)), e_FAIL);
    EXPECT_EQ(task_keys(q), std::vector<u_int64_t>{key(2)});
    EXPECT_EQ(q->_size, 1);
    EXPECT_EQ(q->_tcc.u32UseMemSize, 30u);
}

TEST_F(TaskList, EmptyCacheAnswers)
{
    T_TASKDATA_OUT out;
    // A pattern that no answer would produce by chance shows whether the record was written. On an
    // empty cache it must survive, whereas a cache with tasks clears the record first.
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(q->pop(q, 0, &out), e_DATA_NULL);
    EXPECT_EQ(q->peek(q, key(1), 0, &out), e_DATA_NULL);
    EXPECT_EQ(out.DB_Packet.u32ID, 0xABABABABu); // answered before the record is touched
    EXPECT_EQ(q->tag(q, 0, 0, eTAG_DELETE), e_DATA_NULL);
    EXPECT_EQ(q->del(q, 0), e_OK);
    EXPECT_EQ(q->update(q, 0), e_FAIL);
    u_int64_t k = 0;
    // Queries about a task fail when there is none, while pop, peek and tag report e_DATA_NULL and
    // del is content with nothing to delete.
    EXPECT_EQ(q->get(q, CMD_GETNEWESTUTAG, 0, word_at(k)), e_FAIL);
    EXPECT_EQ(q->get(q, CMD_GETTASKNODECNT, address_of(k), nullptr), e_FAIL);
    EXPECT_EQ(q->get(q, CMD_CHECKCOMPLETE, 0, word_at(k)), e_FAIL);
    EXPECT_EQ(task_count(), 0u);
}

TEST_F(TaskList, PopDeliversTheLowestUnconsumedPacketUntilItIsTagged)
{
    // key(1) stays empty and has the higher priority, so a pop with tag 0 lands on it and not on
    // key(2).
    ASSERT_EQ(q->create(q, box(key(1), 1000, 10, ePRIORITY_HIGH)), e_OK);
    ASSERT_EQ(q->create(q, box(key(2), 1000, 10)), e_OK);
    ASSERT_EQ(push_packet(key(2), 4, 5), e_OK);
    ASSERT_EQ(push_packet(key(2), 7, 6), e_OK);
    T_TASKDATA_OUT out;
    // A pop does not consume: the packet comes again, still marked unused, until a tag names it.
    for (int twice = 0; twice < 2; ++twice) {
        ASSERT_EQ(q->pop(q, key(2), &out), e_OK);
        EXPECT_EQ(out.DB_Packet.u32ID, 4u);
        EXPECT_EQ(out.DB_Packet.u8State, e_DATA_UNUSED);
        EXPECT_EQ(Bytes(out.pu8Data, out.pu8Data + out.DB_Packet.u16DataSize), payload(4, 5));
    }
    ASSERT_EQ(q->tag(q, key(2), 4, eTAG_DEF), e_OK);
    ASSERT_EQ(q->pop(q, key(2), &out), e_OK);
    EXPECT_EQ(out.DB_Packet.u32ID, 7u);
    ASSERT_EQ(q->tag(q, key(2), 7, eTAG_REMOVE), e_OK);

    // With the record filled beforehand, the zeros checked below must have been written by the pop
    // itself and cannot be left from an earlier one.
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(q->pop(q, key(2), &out), e_DATA_NULL);
    EXPECT_EQ(out.UTAG.key, key(2)); // the task is named even with nothing to deliver
    EXPECT_EQ(out.DB_Packet.u32ID, 0u);
    EXPECT_EQ(out.pu8Data, nullptr);
    EXPECT_EQ(q->pop(q, 0, &out), e_DATA_NULL); // key(1) is first and holds nothing
    EXPECT_EQ(out.UTAG.key, key(1));
    // For an unknown task the record is cleared and names no task, which tells this e_DATA_NULL
    // apart from that of a known task with nothing to deliver.
    EXPECT_EQ(q->pop(q, key(3), &out), e_DATA_NULL);
    EXPECT_EQ(out.UTAG.key, 0u);
}

TEST_F(TaskList, PeekFillsTheRecordOrNamesWhyNot)
{
    // Type 6 is an arbitrary non-zero value, so that the record must return the type it was given
    // and not just 0 or 1.
    ASSERT_EQ(q->create(q, box(key(1), 5000, 3, ePRIORITY_HIGH, eBOX_REPLACE, 6)), e_OK);
    ASSERT_EQ(push_packet(key(1), 1, 12), e_OK);
    ASSERT_EQ(push_packet(key(1), 3, 4), e_OK); // beyond the expected count, stored all the same

    // The range check comes before the search: with a count of 3, id 3 is refused with e_FAIL
    // although the packet is stored, while id 2 is in range and merely absent, hence e_DATA_NULL.
    struct Case {
        const char* what;
        u_int64_t key;
        u_int16_t id;
        E_TASKTYPE expected;
    } cases[] = {
        {"present", key(1), 1, e_OK},
        {"first task through key 0", 0, 1, e_OK},
        {"not arrived", key(1), 2, e_DATA_NULL},
        {"id equal to the packet count, although present", key(1), 3, e_FAIL},
        {"unknown task", key(2), 1, e_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        T_TASKDATA_OUT out;
        std::memset(&out, 0xAB, sizeof out);
        ASSERT_EQ(q->peek(q, c.key, c.id, &out), c.expected);
        if (c.expected != e_OK) {
            // On a failed peek the entire record must be zero, so a caller that ignores the result
            // does not pick up old pointers or sizes.
            const T_TASKDATA_OUT zero = {};
            EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);
            continue;
        }
        EXPECT_EQ(out.UTAG.key, key(1));
        EXPECT_EQ(out.TB_Info.u32TotalDataSize, 5000u);
        EXPECT_EQ(out.TB_Info.u16PacketCnt, 3u);
        EXPECT_EQ(out.TB_Info.u8Priority, ePRIORITY_HIGH);
        EXPECT_EQ(out.TB_Info.u8Type, 6u);
        EXPECT_EQ(Bytes(out.TB_Info.uDestMac, out.TB_Info.uDestMac + 8),
                  (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0, 0}));
        EXPECT_EQ(out.DB_Packet.u32ID, 1u);
        // This is the number of packets the box announced; two are stored.
        EXPECT_EQ(out.DB_Packet.u16Cnt, 3u);
        EXPECT_EQ(out.DB_Packet.u8State, e_DATA_UNUSED);
        EXPECT_EQ(out.DB_Packet.u16DataSize, 12u);
        EXPECT_EQ(Bytes(out.pu8Data, out.pu8Data + 12), payload(1, 12));
    }
}

TEST_F(TaskList, NewestTaskIsTheLatestStampedOneAndTheFirstListedOnATie)
{
    // A later task replaces the best one so far only if its stamp is strictly greater, so {300,
    // 100, 300} gives index 0. In the last row 0x80000000 must beat 0x7FFFFFFF; read as signed it
    // would be negative and lose.
    struct Case {
        const char* what;
        std::vector<u_int32_t> stamps; // of key(0), key(1), ... in list order
        int newest;                    // -1: none
    } cases[] = {
        {"only never-stamped tasks", {0, 0, 0}, -1},
        {"the greatest stamp", {100, 300, 200}, 1},
        {"a tie goes to the first listed", {300, 100, 300}, 0},
        {"unstamped tasks are skipped", {0, 5, 0}, 1},
        {"compared as unsigned", {0x7FFFFFFF, 0x80000000, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned t = 0; t < c.stamps.size(); ++t)
            ASSERT_EQ(q->create(q, box(key(t), 1000, 10)), e_OK);
        // Set after all creates: these stamps lie far back, and a create sweeps.
        for (unsigned t = 0; t < c.stamps.size(); ++t)
            find_task(q, key(t))->elem.u32TimeStamp = c.stamps[t];
        // The starting value shows that the output is left unwritten when no task has a stamp.
        u_int64_t newest = 0x5555;
        const E_TASKTYPE result = q->get(q, CMD_GETNEWESTUTAG, 0, word_at(newest));
        if (c.newest < 0) {
            EXPECT_EQ(result, e_FAIL);
            EXPECT_EQ(newest, 0x5555u);
        } else {
            EXPECT_EQ(result, e_OK);
            EXPECT_EQ(newest, key(static_cast<unsigned>(c.newest)));
        }
        // The tasks are deleted so that the next row starts from an empty list, in which creation
        // order is again the order of its stamps.
        for (unsigned t = 0; t < c.stamps.size(); ++t)
            q->del(q, key(t));
    }
}

TEST_F(TaskList, NodeCountRecountsTheTaskWithoutRemovingIt)
{
    ASSERT_EQ(q->create(q, box(key(1), 1000, 2)), e_OK);
    ASSERT_EQ(q->create(q, box(key(2), 1000, 2)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    ASSERT_EQ(push_packet(key(1), 1), e_OK);
    // eTAG_REMOVE keeps the records, so the task still counts 2 packets while its used bytes fall
    // to 0.
    q->tag(q, key(1), 0, eTAG_REMOVE);
    q->tag(q, key(1), 1, eTAG_REMOVE);

    u_int64_t k = key(1);
    unsigned int count = 99;
    ASSERT_EQ(q->get(q, CMD_GETTASKNODECNT, address_of(k), &count), e_OK);
    EXPECT_EQ(count, 2u);
    // The query recounts and marks the task as complete but does not sweep, which is why the task
    // is still found and _size remains 2.
    EXPECT_EQ(find_task(q, key(1))->elem.u8TaskState, E_TASK_COMPLETE);
    EXPECT_EQ(find_task(q, key(1))->elem.l0UsedMemSize, 0u);
    EXPECT_EQ(q->_size, 2);

    k = 0; // the first task
    count = 99;
    ASSERT_EQ(q->get(q, CMD_GETTASKNODECNT, address_of(k), &count), e_OK);
    EXPECT_EQ(count, 2u);
    k = key(2);
    // A null count pointer is accepted, so a caller can ask for the recount alone.
    EXPECT_EQ(q->get(q, CMD_GETTASKNODECNT, address_of(k), nullptr), e_OK);
    k = key(3);
    EXPECT_EQ(q->get(q, CMD_GETTASKNODECNT, address_of(k), &count), e_FAIL);

    // The update names key(2), yet its sweep walks the whole list and drops key(1) because of the
    // mark set by the query.
    ASSERT_EQ(q->update(q, key(2)), e_OK); // the sweep removes the completed task
    EXPECT_EQ(task_keys(q), std::vector<u_int64_t>{key(2)});
}

TEST_F(TaskList, OptionsWithoutAnEffect)
{
    ASSERT_EQ(q->create(q, box(key(1), 1000, 2)), e_OK);
    unsigned int word = 0;
    // No task has key(9), so the options that take a key must fail or do nothing with it.
    u_int64_t k = key(9);
    struct GetCase {
        u_int16_t option;
        unsigned int* wparam;
        E_TASKTYPE expected;
    } gets[] = {
        {CMD_INIT, &word, e_FAIL},
        {CMD_GETTASKCNT, nullptr, e_OK},
        {CMD_SELUTAG, &word, e_OK},
        {CMD_GETUTAGLIST, nullptr, e_FAIL},
        {CMD_CHECKCOMPLETE, word_at(k), e_FAIL},
        {CMD_SET_TIMECLOCK, &word, e_FAIL},
        {CMD_MAX, &word, e_FAIL},
        {1000, &word, e_FAIL},
    };
    for (const GetCase& c : gets)
        EXPECT_EQ(q->get(q, c.option, 0, c.wparam), c.expected) << "get " << c.option;
    // None of the calls above that were handed this word may write to it, not even those that
    // return e_OK.
    EXPECT_EQ(word, 0u);

    const u_int16_t others[] = {CMD_INIT, CMD_GETTASKCNT, CMD_GETNEWESTUTAG, CMD_MAX, 1000};
    for (u_int16_t option : others)
        EXPECT_EQ(q->set(q, option, 0, word_at(k)), -1) << "set " << option;
    EXPECT_EQ(q->set(q, CMD_SET_TIMECLOCK, 0, word_at(k)), e_OK); // unknown task: found or not
    // A refresh for an unknown key reports e_OK, but it must not fall back to the first task. Key
    // 0, tried next, does mean that task.
    EXPECT_EQ(find_task(q, key(1))->elem.u32TimeStamp, 0u);
    k = 0;
    EXPECT_EQ(q->set(q, CMD_SET_TIMECLOCK, 0, word_at(k)), e_OK);
    EXPECT_NE(find_task(q, key(1))->elem.u32TimeStamp, 0u);
}

TEST_F(TaskList, TheQueuesOwnCloseEmptiesItAndZeroesItsLimits)
{
    ASSERT_EQ(q->create(q, box(key(1), 1000, 2)), e_OK);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    // The recount makes _size and the used bytes non-zero, so the zeros after the close are really
    // its work.
    q->update(q, 0);
    EXPECT_EQ(q->close(q), e_OK);
    EXPECT_EQ(q->_head, nullptr);
    EXPECT_EQ(q->_tail, nullptr);
    EXPECT_EQ(q->_current, nullptr);
    EXPECT_EQ(q->_size, 0);
    EXPECT_EQ(q->_tcc.u32LimitMemSize, 0u);
    EXPECT_EQ(q->_tcc.u32UseMemSize, 0u);
    EXPECT_EQ(q->_tcc.u32DataTimeOutSec, 0u);
    // The operations still work after this close, but the limit is now 0: a finite box of 1 byte
    // no longer fits, while an infinite one is not held to the limit.
    EXPECT_EQ(q->create(q, box(key(2), 1, 1)), e_FAIL);
    EXPECT_EQ(q->create(q, infinite_box(key(3))), e_OK);
}

// Random traffic with the clock moving (across its wrap, and by nearly a
// whole cycle, which reads as going back) against the rule that every
// sweep walks the whole list: before each sweeping operation the tasks it
// must keep are worked out from the list as it stands. After a sweep,
// _size and the used bytes are a full recount of the list; between sweeps
// they stay where the last one left them.
struct SweepCase {
    // The seed fixes the sequence of operations, so a failing run can be repeated. A time-out of 0
    // is among the cases: there a stamped task is overdue after 1 ms.
    unsigned seed;
    u_int32_t timeout_sec;
};

class RandomSweeps : public CacheTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(RandomSweeps, KeepWhatAWalkOfTheWholeListWouldKeep)
{
    os_test_clock_freeze();
    // Widened before the multiplication, so the product cannot wrap.
    const u_int64_t timeout_ms = static_cast<u_int64_t>(GetParam().timeout_sec) * 1000u;
    q->_tcc.u32DataTimeOutSec = GetParam().timeout_sec;
    // Boxes ask for up to 149 bytes, so a limit of 400 lets many in and still refuses some once
    // enough bytes are used.
    q->_tcc.u32LimitMemSize = 400;
    std::mt19937 rng(GetParam().seed);
    // Key 0 is drawn as well: it stands for the first task, or makes a task of its own when the
    // cache is empty.
    const u_int64_t keys[] = {0, key(1), key(2), key(3), key(4), key(5), key(6), key(7), key(8)};
    auto any_key = [&] { return keys[rng() % 9]; };
    auto lookup = [&](u_int64_t k) -> L0_NODE_T* {
        if (q->_size <= 0 || q->_head == nullptr)
            return nullptr;
        return k == 0 ? q->_head : find_task(q, k);
    };
    // Whether a walk now drops the task; `recounted` is recounted just before.
    auto dropped = [&](const L0_NODE_T* task, const L0_NODE_T* recounted) {
        const L0_ELEMENT_T& t = task->elem;
        const auto now = static_cast<u_int32_t>(SYSClock());
        // A stamp of 0 exempts the task. The age is taken in 32 bits, as the cache does it, so it
        // is right across a wrap.
        if (t.u32TimeStamp != 0 && static_cast<u_int32_t>(now - t.u32TimeStamp) > timeout_ms)
            return true;
        unsigned consumed = 0;
        for (const L1_NODE_T* p = t.head; p != nullptr; p = p->next)
            consumed += p->elem.u8State != e_DATA_UNUSED ? 1u : 0u;
        // A mark left by an earlier node count is enough for removal. Without one, a finite task
        // goes only if this operation recounts it; another task with all its packets consumed
        // stays until it is recounted.
        return t.u8TaskState == E_TASK_COMPLETE ||
               (task == recounted && t.u8TaskType == eBOX_FINITE && consumed == t.u16NodeCnt);
    };
    auto kept_by_walk = [&](const L0_NODE_T* recounted) {
        std::vector<u_int64_t> kept;
        for (const L0_NODE_T* at = q->_head; at != nullptr; at = at->next) {
            if (!dropped(at, recounted))
                kept.push_back(at->elem.UTAG.key);
        }
        return kept;
    };
    // These hold what the last sweep left and are refreshed after a sweep only. In between, the
    // cache's own totals must stay equal to them even when the list has changed.
    int32_t size = 0;
    u_int32_t used = 0;
    auto recount = [&] {
        size = 0;
        used = 0;
        for (const L0_NODE_T* at = q->_head; at != nullptr; at = at->next, ++size)
            used += at->elem.l0UsedMemSize;
    };
    // The time-out itself must keep a task and one more millisecond must drop it. The last value
    // is 2^32 - 256, so the reading goes back by 256 ms: a stamp 300 ms old then looks 44 ms old,
    // and one just made looks ancient.
    const u_int32_t advances[] = {1, 7, 250, static_cast<u_int32_t>(timeout_ms), static_cast<u_int32_t>(timeout_ms + 1),
                                  0xFFFFFF00u};

    for (unsigned step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // Most operations must leave the list as it is, so the current keys are the expectation
        // unless a case below replaces them.
        std::vector<u_int64_t> expected = task_keys(q);
        bool swept = false;
        const u_int64_t k = any_key();
        T_TASKDATA_OUT out;
        switch (rng() % 10) {
        case 0:
        case 1: {
            const T_Box b = box(k, rng() % 150, static_cast<u_int16_t>(rng() % 4), rng() % 4, rng() % 2,
                                rng() % 3 == 0 ? eBOX_INFINITE : eBOX_FINITE);
            E_TASKTYPE result = e_OK;
            // For a key already present, the create returns e_OK and neither checks the limit nor
            // sweeps.
            if (lookup(k) == nullptr) {
                // The check uses the total of the last sweep, not the bytes held now, so bytes
                // pushed since then do not count yet.
                if (b.u8Type == eBOX_FINITE && static_cast<u_int64_t>(used) + b.u32TotalDataSize > 400u) {
                    result = e_FAIL;
                } else {
                    // Linked after its own and higher priorities, then swept.
                    std::vector<u_int64_t> kept;
                    bool linked = false;
                    for (const L0_NODE_T* at = q->_head; at != nullptr; at = at->next) {
                        // The new task goes before the first one of lower priority. The strict
                        // comparison keeps it behind its equals, and the place is found among all
                        // tasks, including those the sweep then drops.
                        if (!linked && at->elem.u8Priority < b.u8Priority) {
                            kept.push_back(k);
                            linked = true;
                        }
                        // A create recounts no task, so null is passed: tasks go here for their
                        // age or for an earlier mark.
                        if (!dropped(at, nullptr))
                            kept.push_back(at->elem.UTAG.key);
                    }
                    if (!linked)
                        kept.push_back(k);
                    expected = kept;
                    swept = true;
                }
            }
            ASSERT_EQ(q->create(q, b), result);
            break;
        }
        case 2:
        case 3:
            // The result is not checked, because the push may be refused for a full or unknown
            // task. Either way the list of tasks and the cache's totals must not change.
            push_packet(k, rng() % 6, 1 + rng() % 40, rng() % 3 == 0 ? eTS_NOTUPDATE : eTS_DEF,
                        static_cast<u_int8_t>(step));
            break;
        case 4:
            q->tag(q, k, rng() % 6, static_cast<E_OPTION>(rng() % 3));
            if (rng() % 2 == 0)
                q->pop(q, k, &out);
            break;
        case 5:
            // The expectation is worked out before the del, after which the task can no longer be
            // read. Deleting one time in three lets the list grow long enough to be worth
            // sweeping.
            if (const L0_NODE_T* task = lookup(k); task != nullptr && rng() % 3 == 0)
                expected.erase(std::find(expected.begin(), expected.end(), task->elem.UTAG.key));
            else
                break;
            q->del(q, k);
            break;
        case 6: {
            L0_NODE_T* task = lookup(k);
            // The prediction reads the list as it stands before the update. An unknown key
            // recounts nothing but still sweeps, so only the result differs.
            expected = kept_by_walk(task);
            swept = true;
            ASSERT_EQ(q->update(q, k), task != nullptr ? e_OK : e_FAIL);
            break;
        }
        case 7: {
            u_int64_t which = k;
            unsigned int count = 0;
            // This may mark a task as complete. The list stays the same now, and a later sweep
            // must then drop the task.
            q->get(q, CMD_GETTASKNODECNT, address_of(which), &count);
            break;
        }
        case 8: {
            u_int64_t which = k;
            q->set(q, CMD_SET_TIMECLOCK, 0, word_at(which));
            break;
        }
        default: {
            // Of eight draws, 7 brings the clock to a reading of 0, while 0 and 6 both advance it
            // by 1 ms.
            const unsigned pick = rng() % 8;
            // Mostly small steps; now and then to a reading of 0 or past a time-out.
            if (pick == 7)
                os_test_clock_advance(0u - static_cast<u_int32_t>(SYSClock()));
            else
                os_test_clock_advance(advances[pick % 6]);
            break;
        }
        }
        ASSERT_EQ(task_keys(q), expected);
        if (swept)
            recount();
        // The totals are compared after every step, so an operation that changes them without a
        // sweep is caught at once.
        ASSERT_EQ(q->_size, size);
        ASSERT_EQ(q->_tcc.u32UseMemSize, used);
        ASSERT_EQ(task_count(), static_cast<unsigned>(size));
    }
}

INSTANTIATE_TEST_SUITE_P(TaskList, RandomSweeps,
                         ::testing::Values(SweepCase{1, 1}, SweepCase{2, 1}, SweepCase{3, 0}, SweepCase{4, 5},
                                           SweepCase{5, 60}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                             // The seeds differ from case to case, which keeps the names unique
                             // although two cases share a time-out.
                             return "Seed" + std::to_string(info.param.seed) + "TimeOut" +
                                    std::to_string(info.param.timeout_sec);
                         });

} // namespace
