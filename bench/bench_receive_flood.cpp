// A flood of frame starts from many peers, then one good message: a burst
// of N physical frames from N source addresses, each carrying only the
// first 12 bytes of a session data frame, handed to the stack in one
// notification; then one one-packet message from another address. Measured:
// the time from the burst's hand-over to the good message's delivery to the
// host.
//
// Each run uses addresses no earlier run used; receive tasks of earlier
// runs stay in the receive cache for its time-out, as they would on a link.
// One iteration per run, since each run leaves its peers' tasks behind.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "hal_p2.h"
#include "log.h"
#include "remote_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using remote::Bytes;

const unsigned kGoodTask = 77;

std::mutex _mutex;
std::condition_variable _changed;
bool _good_delivered = false;

int on_data(const u_int64_t tag, const void*, const unsigned int, uintptr_t)
{
    if (utag_id(tag) == kGoodTask) {
        std::lock_guard<std::mutex> lock(_mutex);
        _good_delivered = true;
        _changed.notify_all();
    }
    return 0;
}
int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

struct Stack {
    Stack()
    {
        table = hal_p2_register(on_data, ignore_event, 0);
        table->open(0, nullptr);
        table->set(0, CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 0, CXX_LOG_SILENT);
        device.keep_frames(false);
        attached = device.attach();
    }
    IO_HANDLE_T* table = nullptr;
    remote::RemoteDevice device;
    bool attached = false;
};

Stack& stack()
{
    static Stack* s = new Stack;
    return *s;
}

u_int32_t _next_address = 1;

void address_of(u_int32_t n, u_int8_t address[6])
{
    const u_int8_t bytes[6] = {0x02, 0x00, static_cast<u_int8_t>(n >> 24), static_cast<u_int8_t>(n >> 16),
                               static_cast<u_int8_t>(n >> 8), static_cast<u_int8_t>(n)};
    for (int i = 0; i < 6; ++i)
        address[i] = bytes[i];
}

void BM_GoodMessageAfterAFloodOfFrameStarts(benchmark::State& state)
{
    Stack& s = stack();
    if (!s.attached) {
        state.SkipWithError("no read hook");
        return;
    }
    const auto peers = static_cast<u_int32_t>(state.range(0));

    // The first 12 bytes of a 1 024-byte data frame: a start that never completes.
    TASK_DESC_T start_desc = {};
    start_desc.tPktDesc = {0, 3, 5};
    start_desc.u32TaskDataSize = 3072;
    const Bytes frame = remote::RemoteDevice::session_data_frame(start_desc, Bytes(1024, 0x11));
    const Bytes start(frame.begin(), frame.begin() + 12);

    TASK_DESC_T good_desc = {};
    good_desc.tPktDesc = {0, 1, kGoodTask};
    good_desc.u32TaskDataSize = 10;


    for (auto _ : state) {
        Bytes burst;
        u_int8_t address[6];
        for (u_int32_t i = 0; i < peers; ++i) {
            address_of(_next_address++, address);
            const Bytes physical = remote::RemoteDevice::physical_frames(start, address);
            burst.insert(burst.end(), physical.begin(), physical.end());
        }
        address_of(_next_address++, address);
        const Bytes good = remote::RemoteDevice::physical_frames(
            remote::RemoteDevice::session_data_frame(good_desc, Bytes(10, 0x5A)), address);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _good_delivered = false;
        }

        const auto begin = Clock::now();
        s.device.deliver(std::move(burst));
        s.device.deliver(good);
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_changed.wait_for(lock, std::chrono::seconds(120), [] { return _good_delivered; })) {
            state.SkipWithError("the good message was not delivered");
            return;
        }
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    state.counters["burst_bytes"] = static_cast<double>(peers) * 28;
}
BENCHMARK(BM_GoodMessageAfterAFloodOfFrameStarts)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
