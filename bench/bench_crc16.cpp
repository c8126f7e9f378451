// CRC-16 throughput: the exported (sliced) update against the one-byte
// table loop, on a 64 KiB block and on a 10-byte physical header.
#include <benchmark/benchmark.h>

#include <vector>

#include "crc16.h"
#include "crc16_table.h"

// Compares three CRC-16 routines on identical generated data, so their rates can be set side by
// side. Each benchmark builds its buffer through input before the loop, times one call per
// iteration and reports bytes per second.
static std::vector<u_int8_t> input(size_t n)
{
    std::vector<u_int8_t> v(n);
    // The cast keeps the low eight bits: the bytes start 7, 138, 13. As 131 is odd, any 256 bytes
    // in a row hold every value once.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<u_int8_t>(i * 131 + 7);
    return v;
}

static void BM_OneByteTable(benchmark::State& state)
{
    const auto data = input(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16_detail::update_bytewise(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

static void BM_Xmodem(benchmark::State& state)
{
    const auto data = input(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(calc_crc16_xmodem(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

static void BM_Ccitt(benchmark::State& state)
{
    const auto data = input(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(calc_crc16_ccitt(data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// At 10 bytes the fixed cost of a call weighs heavily; at 64 KiB the loop over the data dominates.
BENCHMARK(BM_OneByteTable)->Arg(10)->Arg(64 * 1024);
BENCHMARK(BM_Xmodem)->Arg(10)->Arg(64 * 1024);
BENCHMARK(BM_Ccitt)->Arg(10)->Arg(64 * 1024);
BENCHMARK_MAIN();
