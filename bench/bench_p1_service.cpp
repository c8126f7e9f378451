// The physical layer over the channel layer and virtual device: framed
// writes down to a write hook that copies, and received frames from the
// read hook up to a session-layer callback that counts.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "crc16.h"
#include "hal_p1.h"
#include "os.h"
#include "portal_injector.h"
#include "platform_device.h"

namespace {

using Bytes = std::vector<u_int8_t>;

std::mutex g_mutex;
std::condition_variable g_changed;
size_t g_received = 0;
u_int8_t g_sink[512];

int copy_write(struct device*, const void* buf, unsigned int n, unsigned int*)
{
    std::memcpy(g_sink, buf, n < sizeof g_sink ? n : sizeof g_sink);
    return static_cast<int>(n);
}

int count_data(const u_int64_t, const void*, const unsigned int n, uintptr_t)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_received += n;
    }
    g_changed.notify_all();
    return 0;
}

int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

struct Stack {
    IO_HANDLE_T* table = nullptr;
    hook_read read_hook = nullptr;
    Stack()
    {
        table = hal_p1_register(count_data, ignore_event, 0);
        table->open(0, nullptr);
        portal_injector()(&read_hook, copy_write);
    }
};

// One stack per process, as in a host.
Stack& stack()
{
    static Stack* s = new Stack;
    return *s;
}

Bytes data_frame(const Bytes& payload)
{
    Bytes f = {0xAB, 0xFE, 0x19, static_cast<u_int8_t>(payload.size()), 1, 2, 3, 4, 5, 6, 0, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    const u_int16_t crc = calc_crc16_xmodem(f.data() + 2, 10);
    f.insert(f.end(), {static_cast<u_int8_t>(crc), static_cast<u_int8_t>(crc >> 8), 0xEF, 0xCF});
    return f;
}

// A framed write of state.range(0) bytes: slicing, framing, the hook.
void BM_FramedWrite(benchmark::State& state)
{
    Stack& s = stack();
    const Bytes message(static_cast<size_t>(state.range(0)), 0x5A);
    TASK_DESC_T desc{};
    for (auto _ : state)
        s.table->write(0, message.data(), static_cast<unsigned>(message.size()), reinterpret_cast<unsigned int*>(&desc),
                       0);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FramedWrite)->Arg(244)->Arg(4096)->Arg(65536);

// Two writers at once to the same address: each write's frames go out
// back to back, so one waits while the other slices.
void BM_FramedWriteTwoWriters(benchmark::State& state)
{
    Stack& s = stack();
    const Bytes message(4096, 0x5A);
    TASK_DESC_T desc{};
    for (auto _ : state)
        s.table->write(0, message.data(), static_cast<unsigned>(message.size()), reinterpret_cast<unsigned int*>(&desc),
                       0);
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_FramedWriteTwoWriters)->Threads(2)->UseRealTime();

// A notification of 64 KiB of frames, until the session layer has every
// payload: intake into the cache, collection, parsing, delivery.
void BM_Receive64KiB(benchmark::State& state)
{
    Stack& s = stack();
    Bytes wire;
    size_t payload = 0;
    for (int i = 0; i < 256; ++i) {
        const Bytes frame = data_frame(Bytes(240, static_cast<u_int8_t>(i)));
        wire.insert(wire.end(), frame.begin(), frame.end());
        payload += 240;
    }
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_received = 0;
        }
        s.read_hook(nullptr, wire.data(), static_cast<unsigned>(wire.size()), nullptr);
        std::unique_lock<std::mutex> lock(g_mutex);
        g_changed.wait(lock, [&] { return g_received >= payload; });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_Receive64KiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
