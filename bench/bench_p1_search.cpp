// Scanning for physical frames in garbage, against memchr over the same
// bytes: the frame scanner alone, and the codec around it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame_scan.h"
#include "p1_physical.h"

static int ignore_data(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
static int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

static std::vector<u_int8_t> garbage(size_t n)
{
    std::vector<u_int8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<u_int8_t>((i * 37 + 11) % 0xAB);  // never 0xAB
    return v;
}

static void BM_Memchr(benchmark::State& state)
{
    const auto data = garbage(60000);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memchr(data.data(), 0xAB, data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

static void BM_SearchGarbage(benchmark::State& state)
{
    // A buffer without frames is handed up whole and left unchanged, so the
    // same bytes serve every iteration.
    auto swap = garbage(60000);
    O_HANDLE_T handlers = {ignore_data, ignore_event};
    p1_swap_t swap_record = {swap.data(), 0};
    P1_INTERFACE_T itf = {nullptr, &handlers, &swap_record};
    for (auto _ : state) {
        swap_record.rx_size = static_cast<u_int16_t>(swap.size());
        p1_packet_rx_process(&itf, 0, swap.data(), static_cast<u_int16_t>(swap.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * swap.size()));
}

static void BM_ScanGarbage(benchmark::State& state)
{
    const auto data = garbage(60000);
    for (auto _ : state)
        benchmark::DoNotOptimize(p1_frame_search(data.data(), static_cast<u_int32_t>(data.size()), nullptr, nullptr));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_Memchr);
BENCHMARK(BM_ScanGarbage);
BENCHMARK(BM_SearchGarbage);
BENCHMARK_MAIN();
