// One cache shared by several threads: producers push, consumers pop and
// tag, a housekeeper updates, counts, stamps and peeks all the while. Every
// packet must arrive once, in order, with its bytes, and the counts must
// add up afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cache_fixture.h"
#include "os.h"

namespace {

using namespace spool_test;

constexpr u_int32_t kPackets = 3000;
constexpr size_t kPacketSize = 16;
constexpr unsigned kFiniteTask = 1; // consumed with eTAG_REMOVE, completes
constexpr unsigned kTasks = 4;      // the others are infinite, consumed with eTAG_DELETE

u_int8_t salt_of(unsigned task) { return static_cast<u_int8_t>(task * 17u); }

void produce(T_QUEUE* q, unsigned task, std::atomic<unsigned>* refused)
{
    const T_Box b = task == kFiniteTask ? box(key(task), kPackets * kPacketSize, kPackets) : infinite_box(key(task));
    if (q->create(q, b) != e_OK)
        ++*refused;
    for (u_int32_t id = 0; id < kPackets; ++id) {
        const Bytes bytes = payload(id, kPacketSize, salt_of(task));
        if (q->push(q, block(key(task), id, bytes)) != e_OK)
            ++*refused;
    }
}

// Returns the number of packets received in order with the right bytes.
u_int32_t consume(T_QUEUE* q, unsigned task)
{
    const E_OPTION option = task == kFiniteTask ? eTAG_REMOVE : eTAG_DELETE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    u_int32_t next = 0;
    while (next < kPackets && std::chrono::steady_clock::now() < deadline) {
        T_TASKDATA_OUT out;
        if (q->pop(q, key(task), &out) != e_OK) {
            os_yield();
            continue;
        }
        if (out.DB_Packet.u32ID != next || out.DB_Packet.u16DataSize != kPacketSize ||
            Bytes(out.pu8Data, out.pu8Data + kPacketSize) != payload(next, kPacketSize, salt_of(task)))
            break;
        q->tag(q, key(task), next, option);
        ++next;
    }
    return next;
}

void keep_house(T_QUEUE* q, const std::atomic<bool>* stop)
{
    u_int16_t id = 0;
    while (!stop->load()) {
        q->update(q, 0);
        unsigned int n = 0;
        q->get(q, CMD_GETTASKCNT, 0, &n);
        u_int64_t k = 0;
        q->get(q, CMD_GETNEWESTUTAG, 0, word_at(k));
        k = key(kFiniteTask);
        q->get(q, CMD_GETTASKNODECNT, address_of(k), &n); // completes the finite task once consumed
        k = key(2);
        q->set(q, CMD_SET_TIMECLOCK, 0, word_at(k));
        T_TASKDATA_OUT out;
        q->peek(q, key(3), id++ % kPackets, &out);
        (void)cache_task_count(q);
        os_yield();
    }
}

TEST(CacheHammer, ConcurrentProducersConsumersAndHousekeepingLoseNothing)
{
    // Room for every task's bytes: unconsumed bytes of the infinite tasks count
    // against the limit that the finite task's create is checked against.
    T_QUEUE* q = Cache_Open("cache[hammer]", T_QUEUEPARAM{kTasks * kPackets * kPacketSize, 60});
    ASSERT_NE(q, nullptr);
    std::atomic<unsigned> refused{0};
    std::atomic<bool> stop{false};
    std::vector<u_int32_t> received(kTasks + 1, 0);

    std::thread housekeeper(keep_house, q, &stop);
    std::vector<std::thread> threads;
    for (unsigned task = 1; task <= kTasks; ++task) {
        threads.emplace_back(produce, q, task, &refused);
        threads.emplace_back([q, task, &received] { received[task] = consume(q, task); });
    }
    for (std::thread& t : threads)
        t.join();
    stop = true;
    housekeeper.join();

    EXPECT_EQ(refused.load(), 0u);
    for (unsigned task = 1; task <= kTasks; ++task)
        EXPECT_EQ(received[task], kPackets) << "task " << task;

    u_int64_t k = key(kFiniteTask);
    q->get(q, CMD_GETTASKNODECNT, address_of(k), nullptr);
    q->update(q, 0);
    EXPECT_EQ(find_task(q, key(kFiniteTask)), nullptr) << "the finite task completes and goes";
    for (unsigned task = 2; task <= kTasks; ++task) {
        k = key(task);
        unsigned int count = 99;
        ASSERT_EQ(q->get(q, CMD_GETTASKNODECNT, address_of(k), &count), e_OK);
        EXPECT_EQ(count, 0u) << "task " << task;
    }
    q->update(q, 0);
    EXPECT_EQ(q->_size, static_cast<int32_t>(kTasks - 1));
    EXPECT_EQ(q->_tcc.u32UseMemSize, 0u);
    EXPECT_EQ(Cache_Close("cache[hammer]"), e_OK);
}

} // namespace
