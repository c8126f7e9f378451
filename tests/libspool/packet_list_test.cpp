// The packet list: id order and duplicates, the cursors, consumption with
// its three options, release of data, and the two completion tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "cache_fixture.h"
#include "L1_link.h"

namespace {

using namespace spool_test;

using PacketList = CacheTest;

// Both modes report e_OK for a second packet 2, so the result cannot tell a refusal from a store.
// The test looks at the time stamp, the ids and the bytes instead.
TEST_F(PacketList, DuplicateIdsAreRefusedOrStoredByTaskMode)
{
    struct Case {
        const char* what;
        unsigned mode;
        std::vector<u_int32_t> ids;
    } cases[] = {
        {"replace", eBOX_REPLACE, {2, 5, 9}},
        {"insert, equal ids in order of arrival", eBOX_INSERT, {2, 2, 5, 9}},
    };
    unsigned t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u_int64_t k = key(++t);
        ASSERT_EQ(q->create(q, box(k, 1000, 10, ePRIORITY_NORM, c.mode)), e_OK);
        // Each push takes the next salt, so the packets 5, 2 and 9 carry salts 0, 1 and 2. The
        // late duplicate carries 100, which lets the bytes show which packet 2 is in the list.
        u_int8_t salt = 0;
        for (u_int32_t id : {5u, 2u, 9u})
            ASSERT_EQ(push_packet(k, id, 8, eTS_DEF, salt++), e_OK);
        L0_NODE_T* task = find_task(q, k);
        // A stamp of 1 is a marker. With eTS_NOTUPDATE a stored packet leaves it alone, so a
        // changed stamp means that the duplicate was refused.
        task->elem.u32TimeStamp = 1;
        EXPECT_EQ(push_packet(k, 2, 8, eTS_NOTUPDATE, 100), e_OK); // reported as stored either way
        EXPECT_EQ(task->elem.u32TimeStamp != 1u, c.mode == eBOX_REPLACE) << "only a refusal refreshes the stamp";
        task->elem.u32TimeStamp = 0; // not swept by the recount below

        EXPECT_EQ(packet_ids(task), c.ids);
        EXPECT_TRUE(tail_is_last(task));
        EXPECT_EQ(packet_bytes(task->elem.head), payload(2, 8, 1)); // the first 2 that arrived
        if (c.mode == eBOX_INSERT) {
            EXPECT_EQ(packet_bytes(task->elem.head->next), payload(2, 8, 100));
        }
        q->update(q, k);
        EXPECT_EQ(task->elem.size, c.ids.size());
        // Three packets of 8 bytes make 24 in replace mode, and four make 32 in insert mode: a
        // refused duplicate adds nothing to the used bytes.
        EXPECT_EQ(task->elem.l0UsedMemSize, 8u * c.ids.size());
    }
}

TEST_F(PacketList, APacketPushedBelowThePopCursorIsDeliveredNext)
{
    ASSERT_EQ(q->create(q, infinite_box(key(1))), e_OK);
    ASSERT_EQ(push_packet(key(1), 5), e_OK);
    ASSERT_EQ(push_packet(key(1), 8), e_OK);
    T_TASKDATA_OUT out;
    ASSERT_EQ(q->pop(q, key(1), &out), e_OK);
    ASSERT_EQ(out.DB_Packet.u32ID, 5u);
    // Packet 3 sorts in ahead of the packet that the last pop stopped at. A pop that simply
    // resumed from there would pass it by.
    ASSERT_EQ(push_packet(key(1), 3), e_OK);
    ASSERT_EQ(q->pop(q, key(1), &out), e_OK);
    EXPECT_EQ(out.DB_Packet.u32ID, 3u);
    q->tag(q, key(1), 3, eTAG_DELETE);
    ASSERT_EQ(q->pop(q, key(1), &out), e_OK);
    // Packet 5 was popped before but never tagged, so it is still unconsumed and is delivered
    // again.
    EXPECT_EQ(out.DB_Packet.u32ID, 5u);
}

TEST_F(PacketList, TagOptionsDecideWhatIsLeftOfThePacket)
{
    struct Case {
        const char* what;
        // The option is kept as a plain number so that a value outside E_OPTION, the 7 in the last
        // row, can be cast and passed like the others.
        u_int16_t option;
        bool record_kept;
        bool data_kept;
    } cases[] = {
        {"eTAG_DEF", eTAG_DEF, true, true},
        {"eTAG_REMOVE", eTAG_REMOVE, true, false},
        {"eTAG_DELETE", eTAG_DELETE, false, false},
        {"an unknown option acts as eTAG_DEF", 7, true, true},
    };
    unsigned t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u_int64_t k = key(++t);
        ASSERT_EQ(q->create(q, box(k, 1000, 3)), e_OK);
        for (u_int32_t id = 0; id < 3; ++id)
            ASSERT_EQ(push_packet(k, id, 10), e_OK);
        EXPECT_EQ(q->tag(q, k, 1, static_cast<E_OPTION>(c.option)), e_OK);

        T_TASKDATA_OUT out;
        // eTAG_DELETE unlinks the record itself, so a peek finds no packet 1 and its neighbours 0
        // and 2 become adjacent.
        if (!c.record_kept) {
            EXPECT_EQ(q->peek(q, k, 1, &out), e_DATA_NULL);
            EXPECT_EQ(packet_ids(find_task(q, k)), (std::vector<u_int32_t>{0, 2}));
            continue;
        }
        ASSERT_EQ(q->peek(q, k, 1, &out), e_OK);
        EXPECT_EQ(out.DB_Packet.u8State, e_DATA_USED);
        if (c.data_kept) {
            EXPECT_EQ(out.DB_Packet.u16DataSize, 10u);
            EXPECT_EQ(Bytes(out.pu8Data, out.pu8Data + 10), payload(1, 10));
        } else {
            // eTAG_REMOVE keeps the record, marked as used, so the packet still counts towards
            // completion although its bytes are gone.
            EXPECT_EQ(out.DB_Packet.u16DataSize, 0u);
            EXPECT_EQ(out.pu8Data, nullptr);
        }
    }
    // Nothing to tag: still e_OK, nothing changes.
    EXPECT_EQ(q->tag(q, key(1), 99, eTAG_DELETE), e_OK);
    // An unknown task is no error for a tag either. The first row's task, tagged with eTAG_DEF,
    // must still list its three packets after both calls.
    EXPECT_EQ(q->tag(q, key(99), 0, eTAG_DELETE), e_OK);
    EXPECT_EQ(packet_ids(find_task(q, key(1))), (std::vector<u_int32_t>{0, 1, 2}));
}

TEST_F(PacketList, WhenATaskIsComplete)
{
    // Each task expects 3 packets. Removal by an update needs the consumed records to number 3,
    // while CMD_CHECKCOMPLETE also minds the stored ones: with four stored and three consumed, the
    // check fails but the update removes the task. Deleted packets leave no record, so a task
    // emptied with eTAG_DELETE has 0 consumed and stays. For an infinite task the check says e_OK,
    // yet the update keeps it.
    struct Case {
        const char* what;
        unsigned type;
        std::vector<u_int32_t> pushed;
        std::vector<u_int32_t> tagged;
        u_int16_t option;
        E_TASKTYPE check_complete;
        bool removed_by_update;
    } cases[] = {
        {"all consumed with eTAG_REMOVE", eBOX_FINITE, {0, 1, 2}, {0, 1, 2}, eTAG_REMOVE, e_OK, true},
        {"all consumed with eTAG_DEF", eBOX_FINITE, {0, 1, 2}, {2, 0, 1}, eTAG_DEF, e_OK, true},
        {"deleted packets count for neither", eBOX_FINITE, {0, 1, 2}, {0, 1, 2}, eTAG_DELETE, e_FAIL, false},
        {"one still unconsumed", eBOX_FINITE, {0, 1, 2}, {0, 2}, eTAG_REMOVE, e_FAIL, false},
        {"a packet missing", eBOX_FINITE, {0, 2}, {0, 2}, eTAG_REMOVE, e_FAIL, false},
        {"an extra unconsumed packet: complete for removal only", eBOX_FINITE, {0, 1, 2, 3}, {0, 1, 2}, eTAG_REMOVE,
         e_FAIL, true},
        {"an extra consumed packet", eBOX_FINITE, {0, 1, 2, 3}, {0, 1, 2, 3}, eTAG_REMOVE, e_FAIL, false},
        {"an infinite task never completes", eBOX_INFINITE, {0, 1, 2}, {0, 1, 2}, eTAG_REMOVE, e_OK, false},
    };
    unsigned t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u_int64_t k = key(++t);
        ASSERT_EQ(q->create(q, box(k, 1000, 3, ePRIORITY_NORM, eBOX_REPLACE, c.type)), e_OK);
        for (u_int32_t id : c.pushed)
            ASSERT_EQ(push_packet(k, id), e_OK);
        for (u_int32_t id : c.tagged)
            ASSERT_EQ(q->tag(q, k, id, static_cast<E_OPTION>(c.option)), e_OK);
        // The check has to come before the update, which may take the task out of the list.
        EXPECT_EQ(q->get(q, CMD_CHECKCOMPLETE, 0, word_at(k)), c.check_complete);
        EXPECT_EQ(q->update(q, k), e_OK);
        EXPECT_EQ(find_task(q, k) == nullptr, c.removed_by_update);
    }
}

TEST_F(PacketList, ATaskExpectingNoPacketsCompletesAtItsFirstRecount)
{
    ASSERT_EQ(q->create(q, box(key(1), 0, 0)), e_OK);
    ASSERT_EQ(q->create(q, box(key(2), 0, 0)), e_OK);
    // With 0 consumed of 0 expected, both tasks already meet the rule for removal. The sweep of
    // the second create still leaves the first alone, because no recount has marked it.
    EXPECT_EQ(q->_size, 2); // creating recounts no packets
    u_int64_t k = key(1);
    EXPECT_EQ(q->get(q, CMD_CHECKCOMPLETE, 0, word_at(k)), e_OK);
    // This recount marks key(1) as complete and leaves it in the list.
    EXPECT_EQ(q->get(q, CMD_GETTASKNODECNT, address_of(k), nullptr), e_OK);
    EXPECT_EQ(find_task(q, key(1))->elem.u8TaskState, E_TASK_COMPLETE);
    // One update removes both tasks: key(2) because it is recounted here, key(1) because of the
    // mark it got above.
    EXPECT_EQ(q->update(q, key(2)), e_OK);
    EXPECT_EQ(q->_size, 0);
}

TEST_F(PacketList, DeletingTheLastPacketsKeepsTheTailRight)
{
    ASSERT_EQ(q->create(q, infinite_box(key(1))), e_OK);
    for (u_int32_t id : {1u, 2u, 3u})
        ASSERT_EQ(push_packet(key(1), id), e_OK);
    L0_NODE_T* task = find_task(q, key(1));

    // Deleting the last packet has to move the tail back to packet 2. The push of packet 4 then
    // shows that the moved tail is good to append to.
    q->tag(q, key(1), 3, eTAG_DELETE);
    EXPECT_EQ(task->elem.tail->elem.u32id, 2u);
    EXPECT_TRUE(tail_is_last(task));
    ASSERT_EQ(push_packet(key(1), 4), e_OK);
    EXPECT_EQ(packet_ids(task), (std::vector<u_int32_t>{1, 2, 4}));
    EXPECT_TRUE(tail_is_last(task));

    for (u_int32_t id : {1u, 2u, 4u})
        q->tag(q, key(1), id, eTAG_DELETE);
    // Once the list is empty, each cursor must be null as well. One left behind would point at a
    // released record, and the next push, pop or peek could start from it.
    EXPECT_EQ(task->elem.head, nullptr);
    EXPECT_EQ(task->elem.tail, nullptr);
    EXPECT_EQ(task->elem._pop_current, nullptr);
    EXPECT_EQ(task->elem._sel_current, nullptr);
    EXPECT_EQ(task->elem._push_current, nullptr);
    ASSERT_EQ(push_packet(key(1), 0), e_OK);
    EXPECT_EQ(packet_ids(task), std::vector<u_int32_t>{0});
    EXPECT_TRUE(tail_is_last(task));
}

TEST_F(PacketList, ConsumedPacketsGiveBackTheirDataOnRequest)
{
    ASSERT_EQ(q->create(q, infinite_box(key(1))), e_OK);
    for (u_int32_t id = 0; id < 3; ++id)
        ASSERT_EQ(push_packet(key(1), id, 6), e_OK);
    q->tag(q, key(1), 0, eTAG_DEF);
    q->tag(q, key(1), 2, eTAG_DEF);
    L0_NODE_T* task = find_task(q, key(1));
    // Tagging with eTAG_DEF left the bytes of packets 0 and 2 in place. This call releases the
    // data of consumed packets and keeps their records, so the list still has three entries.
    L1_FreeUsedNodeRes(task);
    const L1_NODE_T* p = task->elem.head;
    EXPECT_EQ(p->elem.pu8Data, nullptr);
    EXPECT_EQ(p->elem.lDataSize, 0u);
    EXPECT_EQ(packet_bytes(p->next), payload(1, 6)); // unconsumed: kept
    EXPECT_EQ(p->next->next->elem.pu8Data, nullptr);
}

// Random traffic against a plain model of the list: a sorted vector where
// pop is the first unconsumed packet and peek and tag the first with the
// id. The cursors may only make this cheaper, never change an answer.
struct ModelPacket {
    u_int32_t id;
    u_int8_t state;
    Bytes data;
};

// Runs the same random operations on the cache and on the model and compares each answer. The task
// is infinite, so consuming everything does not make an update remove it. The function returns
// void because the ASSERT macros leave it with a plain return; a failure ends the run at that
// step.
void run_random_traffic(T_QUEUE* q, unsigned mode, unsigned seed)
{
    const u_int64_t k = key(1);
    ASSERT_EQ(q->create(q, infinite_box(k, mode)), e_OK);
    std::vector<ModelPacket> model;
    std::mt19937 rng(seed);
    // Pushes, peeks and tags each follow a run of their own, so one kind of operation does not
    // disturb the ascending order of another.
    u_int32_t next_push = 0, next_peek = 0, next_tag = 0;
    // Half the ids continue an ascending run, as the stack's traffic does.
    auto pick = [&](u_int32_t& run) {
        // The other half draws from 0 to 23, a range small enough to bring many duplicates, steps
        // backwards and ids that are already gone.
        run = (rng() % 2 == 0) ? run + 1 : static_cast<u_int32_t>(rng() % 24);
        return run;
    };
    auto first_with = [&](u_int32_t id) {
        return std::find_if(model.begin(), model.end(), [&](const ModelPacket& p) { return p.id == id; });
    };

    for (unsigned step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        const unsigned op = rng() % 10;
        T_TASKDATA_OUT out;
        if (op < 4) {
            const u_int32_t id = pick(next_push);
            // The salt follows the step, so packets with equal ids normally differ in their bytes
            // and the model can tell which of them was kept.
            const Bytes bytes = payload(id, 1 + rng() % 16, static_cast<u_int8_t>(step));
            ASSERT_EQ(q->push(q, block(k, id, bytes)), e_OK);
            if (mode == eBOX_INSERT || first_with(id) == model.end()) {
                // upper_bound gives the place after any equal ids, which is the order of arrival
                // that insert mode promises. In replace mode this is reached for new ids alone.
                auto at = std::upper_bound(model.begin(), model.end(), id,
                                           [](u_int32_t v, const ModelPacket& p) { return v < p.id; });
                model.insert(at, ModelPacket{id, e_DATA_UNUSED, bytes});
            }
        } else if (op < 6) {
            auto expected = std::find_if(model.begin(), model.end(),
                                         [](const ModelPacket& p) { return p.state == e_DATA_UNUSED; });
            // The model is left as it is: a pop marks nothing as consumed, so the next pop must
            // give the same packet unless a push or a tag comes between.
            const E_TASKTYPE r = q->pop(q, k, &out);
            if (expected == model.end()) {
                ASSERT_EQ(r, e_DATA_NULL);
                continue;
            }
            ASSERT_EQ(r, e_OK);
            ASSERT_EQ(out.DB_Packet.u32ID, expected->id);
            ASSERT_EQ(Bytes(out.pu8Data, out.pu8Data + out.DB_Packet.u16DataSize), expected->data);
        } else if (op < 8) {
            const u_int32_t id = pick(next_peek);
            auto expected = first_with(id);
            // The cast loses nothing: a run grows by at most one per step, so over 6000 steps the
            // ids stay far below 65536.
            const E_TASKTYPE r = q->peek(q, k, static_cast<u_int16_t>(id), &out);
            if (expected == model.end()) {
                ASSERT_EQ(r, e_DATA_NULL);
                continue;
            }
            ASSERT_EQ(r, e_OK);
            ASSERT_EQ(out.DB_Packet.u8State, expected->state);
            ASSERT_EQ(out.DB_Packet.u16DataSize, expected->data.size());
            if (!expected->data.empty()) {
                ASSERT_EQ(Bytes(out.pu8Data, out.pu8Data + out.DB_Packet.u16DataSize), expected->data);
            }
        } else {
            const u_int32_t id = pick(next_tag);
            const auto option = static_cast<E_OPTION>(rng() % 3);
            ASSERT_EQ(q->tag(q, k, id, option), e_OK);
            auto hit = first_with(id);
            // A tag that finds no packet still returns e_OK, as asserted above, and changes
            // nothing in the model.
            if (hit != model.end()) {
                // The state is set before the erase, which would leave the iterator invalid.
                hit->state = e_DATA_USED;
                if (option == eTAG_REMOVE)
                    hit->data.clear();
                else if (option == eTAG_DELETE)
                    model.erase(hit);
            }
        }
        // The task's counts are compared right after an update, because tagging does not lower the
        // used bytes by itself.
        if (step % 200 == 0) {
            ASSERT_EQ(q->update(q, k), e_OK);
            const L0_ELEMENT_T& t = find_task(q, k)->elem;
            // Used bytes cover unconsumed packets alone. One tagged with eTAG_DEF still has its
            // data but no longer counts here, though it does count in size.
            u_int32_t unconsumed = 0;
            for (const ModelPacket& p : model)
                unconsumed += p.state == e_DATA_UNUSED ? static_cast<u_int32_t>(p.data.size()) : 0u;
            ASSERT_EQ(t.size, model.size());
            ASSERT_EQ(t.l0UsedMemSize, unconsumed);
        }
    }

    const L0_NODE_T* task = find_task(q, k);
    std::vector<u_int32_t> ids;
    for (const ModelPacket& p : model)
        ids.push_back(p.id);
    EXPECT_EQ(packet_ids(task), ids);
    EXPECT_TRUE(tail_is_last(task));
    size_t i = 0;
    // The model is indexed in step with the list, so equal ids are compared in order of arrival
    // too.
    for (const L1_NODE_T* at = task->elem.head; at != nullptr; at = at->next, ++i) {
        EXPECT_EQ(at->elem.u8State, model[i].state);
        EXPECT_EQ(packet_bytes(at), model[i].data);
    }
}

struct TrafficCase {
    u_int8_t mode;
    unsigned seed;
};

class RandomTraffic : public CacheTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(RandomTraffic, AnswersAsAPlainSortedListWould) { run_random_traffic(q, GetParam().mode, GetParam().seed); }

INSTANTIATE_TEST_SUITE_P(PacketList, RandomTraffic,
                         ::testing::Values(TrafficCase{eBOX_REPLACE, 1}, TrafficCase{eBOX_REPLACE, 2},
                                           TrafficCase{eBOX_REPLACE, 3}, TrafficCase{eBOX_INSERT, 4},
                                           TrafficCase{eBOX_INSERT, 5}, TrafficCase{eBOX_INSERT, 6}),
                         [](const ::testing::TestParamInfo<TrafficCase>& info) {
                             // googletest accepts letters, digits and underscores in such names,
                             // and they must be unique within the suite, hence the mode and seed
                             // joined without punctuation.
                             return std::string(info.param.mode == eBOX_REPLACE ? "Replace" : "Insert") + "Seed" +
                                    std::to_string(info.param.seed);
                         });

} // namespace
