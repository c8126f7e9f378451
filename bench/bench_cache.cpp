// Cost per packet of the task cache in the stack's traffic patterns, from
// 64 to 2 048 packets per task: in-order push, in-order peek (the transmit
// engine's scan), in-order tag, pop/tag interleaved (transmit with
// eTAG_REMOVE, receive with eTAG_DELETE), and the reassembly cache's
// streaming task. Only the measured loop is timed (manual timing); setting
// up and releasing a task is not. The per_packet counter is the time per
// packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "dll_cache.h"

namespace {

// Times push, peek, tag and pop on one task of the cache, through the function pointers of the
// T_QUEUE that open_cache returns. The helpers build the task box and its blocks under the single
// key from task_key, so box, blocks and later calls meet on the same task. Each benchmark opens
// the cache, hands its own clock readings to SetIterationTime, reports through per_packet and
// closes the cache by name. A task must be created before its packets are pushed, and where an
// iteration uses the task up, it is deleted before the next.
constexpr size_t kPacketSize = 1024;

u_int64_t task_key() { return utag_make(nullptr, 7, 1) | 0x665544332211ull; }

T_QUEUE* open_cache()
{
    return Cache_Open("cache[bench]", T_QUEUEPARAM{0xFFFFFFFFu, 3600});
}

// The casts bound the arguments: packets must fit 16 bits and the product 32. The largest run,
// 2048 packets of 1024 bytes, gives 2097152 and fits both.
T_Box finite_box(u_int32_t packets, size_t packet_size)
{
    T_Box b = {};
    b.UTAG.key = task_key();
    b.u32TotalDataSize = static_cast<u_int32_t>(packets * packet_size);
    b.u16PacketCnt = static_cast<u_int16_t>(packets);
    b.u8Priority = ePRIORITY_NORM;
    return b;
}

T_DataBlock block(u_int32_t id, const std::vector<u_int8_t>& bytes)
{
    T_DataBlock db = {};
    db.UTAG.key = task_key();
    db.u16DataSize = static_cast<u_int16_t>(bytes.size());
    db.bIsUpdateTimestamp = eTS_DEF;
    db.u32ID = id;
    // The block holds only a pointer into the caller's vector, so bytes must outlive the block.
    db.pu8Data = bytes.data();
    return db;
}

void fill_task(T_QUEUE* q, u_int32_t packets, const std::vector<u_int8_t>& bytes)
{
    q->create(q, finite_box(packets, bytes.size()));
    for (u_int32_t id = 0; id < packets; ++id)
        q->push(q, block(id, bytes));
}

void per_packet(benchmark::State& state, u_int32_t packets)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * packets);
    // The flags multiply packets by the iteration count, divide by the measured time and invert
    // the result. With 64 packets, 10 iterations and 6.4 ms in total, that is 6.4 ms / 640 = 10 us
    // per packet.
    state.counters["per_packet"] = benchmark::Counter(packets, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_PushInOrder(benchmark::State& state)
{
    const auto packets = static_cast<u_int32_t>(state.range(0));
    const std::vector<u_int8_t> bytes(kPacketSize, 0x5A);
    T_QUEUE* q = open_cache();
    for (auto _ : state) {
        // Creating the task here and deleting it after the clock is read gives each iteration an
        // empty task and keeps both calls out of the figure.
        q->create(q, finite_box(packets, kPacketSize));
        const auto start = Clock::now();
        for (u_int32_t id = 0; id < packets; ++id)
            benchmark::DoNotOptimize(q->push(q, block(id, bytes)));
        state.SetIterationTime(seconds_since(start));
        q->del(q, task_key());
    }
    per_packet(state, packets);
    Cache_Close("cache[bench]");
}

void BM_PeekInOrder(benchmark::State& state)
{
    const auto packets = static_cast<u_int32_t>(state.range(0));
    const std::vector<u_int8_t> bytes(kPacketSize, 0x5A);
    T_QUEUE* q = open_cache();
    // One fill serves all iterations, because the loop only peeks and never tags or deletes.
    fill_task(q, packets, bytes);
    T_TASKDATA_OUT out;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (u_int32_t id = 0; id < packets; ++id)
            benchmark::DoNotOptimize(q->peek(q, task_key(), static_cast<u_int16_t>(id), &out));
        state.SetIterationTime(seconds_since(start));
    }
    per_packet(state, packets);
    Cache_Close("cache[bench]");
}

void BM_TagInOrder(benchmark::State& state)
{
    const auto packets = static_cast<u_int32_t>(state.range(0));
    const std::vector<u_int8_t> bytes(kPacketSize, 0x5A);
    T_QUEUE* q = open_cache();
    for (auto _ : state) {
        // Tagging changes the packets, so the task is filled afresh each time, before the clock
        // starts.
        fill_task(q, packets, bytes);
        const auto start = Clock::now();
        for (u_int32_t id = 0; id < packets; ++id)
            benchmark::DoNotOptimize(q->tag(q, task_key(), id, eTAG_REMOVE));
        state.SetIterationTime(seconds_since(start));
        q->del(q, task_key());
    }
    per_packet(state, packets);
    Cache_Close("cache[bench]");
}

// pop the next unconsumed packet, tag it; until none is left.
void BM_PopTagInterleaved(benchmark::State& state)
{
    const auto packets = static_cast<u_int32_t>(state.range(0));
    const auto option = static_cast<E_OPTION>(state.range(1));
    const std::vector<u_int8_t> bytes(kPacketSize, 0x5A);
    T_QUEUE* q = open_cache();
    T_TASKDATA_OUT out;
    for (auto _ : state) {
        fill_task(q, packets, bytes);
        const auto start = Clock::now();
        // The ID to tag comes from the packet just popped, not from a counter. The pop that ends
        // the loop is timed as well.
        while (q->pop(q, task_key(), &out) == e_OK)
            q->tag(q, task_key(), out.DB_Packet.u32ID, option);
        state.SetIterationTime(seconds_since(start));
        q->del(q, task_key());
    }
    per_packet(state, packets);
    Cache_Close("cache[bench]");
}

// The reassembly cache's streaming task, packets arriving in order: each
// arrival is created (present), pushed, then the delivery copy peeks from
// packet 0, skips what was delivered, tags the new packet and updates.
void BM_StreamingTask(benchmark::State& state)
{
    const auto packets = static_cast<u_int32_t>(state.range(0));
    const std::vector<u_int8_t> bytes(256, 0x5A);
    T_QUEUE* q = open_cache();
    T_TASKDATA_OUT out;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (u_int32_t id = 0; id < packets; ++id) {
            // Create runs for every arrival and inside the timed span, unlike in the other
            // benchmarks; the first call of an iteration finds no task, because the last one ended
            // with del.
            q->create(q, finite_box(packets, bytes.size()));
            q->push(q, block(id, bytes));
            u_int16_t i = 0;
            // The scan restarts at 0 for each arrival, so its cost grows with the packets already
            // delivered. For id 3 it passes 0, 1 and 2, tags 3 and stops at 4. The ID check ends
            // the scan if the packet returned is not the one at index i.
            while (q->peek(q, task_key(), i, &out) == e_OK && out.DB_Packet.u32ID == i) {
                // Advanced before the state check, since the continue below would otherwise peek
                // the same packet forever.
                ++i;
                if (out.DB_Packet.u8State == e_DATA_USED)
                    continue;
                q->tag(q, task_key(), out.DB_Packet.u32ID, eTAG_REMOVE);
            }
            q->update(q, task_key());
        }
        state.SetIterationTime(seconds_since(start));
        q->del(q, task_key());
    }
    per_packet(state, packets);
    Cache_Close("cache[bench]");
}

} // namespace

BENCHMARK(BM_PushInOrder)->RangeMultiplier(2)->Range(64, 2048)->UseManualTime();
BENCHMARK(BM_PeekInOrder)->RangeMultiplier(2)->Range(64, 2048)->UseManualTime();
BENCHMARK(BM_TagInOrder)->RangeMultiplier(2)->Range(64, 2048)->UseManualTime();
// The product gives twelve runs: six packet counts from 64 to 2048, each with both options. The
// first value arrives as range(0), the second as range(1).
BENCHMARK(BM_PopTagInterleaved)
    ->ArgsProduct({benchmark::CreateRange(64, 2048, 2), {eTAG_REMOVE, eTAG_DELETE}})
    ->UseManualTime();
BENCHMARK(BM_StreamingTask)->RangeMultiplier(2)->Range(64, 2048)->UseManualTime();

BENCHMARK_MAIN();
