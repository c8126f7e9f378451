// The session receive process over a full parser swap: scanning garbage
// against memchr over the same bytes, and parsing 1044-byte data frames
// against computing their checksums alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "crc16.h"
#include "hal_p2.h"
#include "p2_session.h"

namespace {

int ignore_data(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

std::vector<u_int8_t> g_frame;
int keep_frame(const u_int64_t, const void* buf, unsigned int n, unsigned int*, int)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    g_frame.assign(p, p + n);
    return 0;
}

IO_HANDLE_T g_physical = {nullptr, nullptr, keep_frame, nullptr, nullptr, nullptr, nullptr, nullptr};
O_HANDLE_T g_handlers = {ignore_data, ignore_event};

// The receive engine's records around one swap.
struct Parser {
    Parser() : swap(std::make_unique<p2_swap_t>()), itf{&g_physical, &g_handlers, swap.get(), nullptr, &config} {}

    // Loads `bytes` and checks that one parse consumes them all without
    // moving anything, so the timed loop can parse the same bytes again.
    bool load(const std::vector<u_int8_t>& bytes)
    {
        size = static_cast<u_int16_t>(bytes.size());
        std::memcpy(swap->rx_buf, bytes.data(), bytes.size());
        parse();
        return swap->rx_size == 0 && std::memcmp(swap->rx_buf, bytes.data(), bytes.size()) == 0;
    }

    void parse()
    {
        swap->rx_size = size;
        p2_packet_recv_process(&itf, 0, swap->rx_buf, size);
    }

    std::unique_ptr<p2_swap_t> swap;
    hal_p2_config_t config = HAL_P2_CONFIG_DEFAULTS;
    P2_INTERFACE_T itf;
    u_int16_t size = 0;
};

std::vector<u_int8_t> garbage_without_cc()
{
    std::vector<u_int8_t> v(P2_SWAP_SIZE);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<u_int8_t>((i * 37 + 11) % 0xCC);
    return v;
}

// Uniform random bytes (one 0xCC in 256 on average), with a tail free of
// 0xCC so that no candidate is left waiting at the end.
std::vector<u_int8_t> random_garbage()
{
    std::vector<u_int8_t> v(P2_SWAP_SIZE);
    std::mt19937 rng(7);
    for (auto& b : v)
        b = static_cast<u_int8_t>(rng());
    for (size_t i = v.size() - 1100; i < v.size(); ++i)
        if (v[i] == 0xCC)
            v[i] = 0;
    return v;
}

const u_int16_t kPayload = 1024;
const size_t kFrameSize = kPayload + P2_FRAME_OVERHEAD;
const size_t kFrames = P2_SWAP_SIZE / kFrameSize;  // 49 frames, 51156 bytes

std::vector<u_int8_t> data_frames()
{
    Parser p;
    std::vector<u_int8_t> out;
    std::vector<u_int8_t> payload(kPayload);
    std::mt19937 rng(11);
    for (size_t f = 0; f < kFrames; ++f) {
        for (auto& b : payload)
            b = static_cast<u_int8_t>(rng());
        TASK_DESC_T desc{};
        desc.tPktDesc = {static_cast<u_int16_t>(f), static_cast<u_int16_t>(kFrames), 1};
        desc.u32TaskDataSize = static_cast<u_int32_t>(kFrames * kPayload);
        p2_packet_send_dataframe(&p.itf, 0, payload.data(), kPayload, reinterpret_cast<unsigned int*>(&desc));
        out.insert(out.end(), g_frame.begin(), g_frame.end());
    }
    return out;
}

void BM_Memchr(benchmark::State& state)
{
    const auto data = garbage_without_cc();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memchr(data.data(), 0xCC, data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void search(benchmark::State& state, const std::vector<u_int8_t>& data)
{
    Parser p;
    if (!p.load(data)) {
        state.SkipWithError("the bytes were not consumed in place");
        return;
    }
    for (auto _ : state) {
        p.parse();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_SearchGarbageWithoutCC(benchmark::State& state) { search(state, garbage_without_cc()); }
void BM_SearchRandomGarbage(benchmark::State& state) { search(state, random_garbage()); }
void BM_ParseDataFrames(benchmark::State& state) { search(state, data_frames()); }

// The checksums of the same frames (bytes 2 to 15 + L of each), nothing else.
void BM_CrcOfDataFrames(benchmark::State& state)
{
    const auto data = data_frames();
    for (auto _ : state) {
        unsigned sum = 0;
        for (size_t f = 0; f < kFrames; ++f)
            sum += calc_crc16_ccitt(data.data() + f * kFrameSize + 2, kPayload + 14u);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Memchr);
BENCHMARK(BM_SearchGarbageWithoutCC);
BENCHMARK(BM_SearchRandomGarbage);
BENCHMARK(BM_CrcOfDataFrames);
BENCHMARK(BM_ParseDataFrames);
BENCHMARK_MAIN();
