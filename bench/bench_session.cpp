// Messages through the whole stack (session layer, physical layer, channel
// layer, virtual device) to the scripted remote device over an in-memory
// link: every send waits for the last acknowledgement. Logging at the
// default threshold with no debugger-output listener, and silenced.
//
// Time is real time; the counters give the process's CPU time (every
// thread of the stack and of the device) per MiB and per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "hal_p2.h"
#include "log.h"
#include "remote_device.h"

namespace {

const u_int8_t kHostAddress[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

int ignore_data(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

// One stack and one device for the whole process (the layers' state is
// static); the stack stays open until the process ends, as a host's does.
struct Stack {
    Stack()
    {
        table = hal_p2_register(ignore_data, ignore_event, 0);
        table->open(0, nullptr);
        device.keep_frames(false);
        attached = device.attach();
        // One message of the largest size first, so that no measurement
        // pays for the heap's first growth.
        std::vector<u_int8_t> warm_up(1048576);
        WriteParam_T options = {};
        std::memcpy(options.uDestMac, remote::kDeviceAddress, 6);
        options.bwait = 1;
        if (attached)
            table->write(utag_make(kHostAddress, 0, 0), warm_up.data(), static_cast<unsigned>(warm_up.size()),
                         reinterpret_cast<unsigned int*>(&options), 0);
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

double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void BM_Send(benchmark::State& state)
{
    Stack& s = stack();
    if (!s.attached) {
        state.SkipWithError("no read hook");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    const bool silenced = state.range(1) != 0;
    s.table->set(0, CMD_SESSION_SET_LOG_OUTPUT_LEVEL, 0, silenced ? CXX_LOG_SILENT : CXX_LOG_VERBOSE);

    std::vector<u_int8_t> message(size);
    for (size_t i = 0; i < size; ++i)
        message[i] = static_cast<u_int8_t>(i * 7 + i / 251);
    WriteParam_T options = {};
    std::memcpy(options.uDestMac, remote::kDeviceAddress, 6);
    options.bwait = 1;

    unsigned id = 0;
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        const int result = s.table->write(utag_make(kHostAddress, ++id & 0x1FFF, 0), message.data(),
                                          static_cast<unsigned>(size), reinterpret_cast<unsigned int*>(&options), 0);
        if (result != 0) {
            state.SkipWithError("message not delivered");
            break;
        }
    }
    const double cpu = process_cpu_seconds() - cpu_start;
    const double iterations = static_cast<double>(state.iterations());
    const double mib = iterations * static_cast<double>(size) / 1048576.0;
    const double packets = iterations * static_cast<double>((size + 1023) / 1024);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.SetItemsProcessed(state.iterations());
    state.counters["cpu_ms_per_MiB"] = cpu * 1000.0 / mib;
    state.counters["cpu_us_per_packet"] = cpu * 1e6 / packets;
}

// {message size, silenced}: the two logging settings of one size side by side.
BENCHMARK(BM_Send)
    ->ArgNames({"bytes", "silenced"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({65536, 0})
    ->Args({65536, 1})
    ->Args({1048576, 0})
    ->Args({1048576, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
