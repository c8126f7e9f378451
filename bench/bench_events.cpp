// The cost of the OS layer's events: a hand-off between two threads
// through two auto-reset events, and sets that release nobody. Each is run
// beside a reference event built the plain way (a mutex, a condition
// variable signalled while the mutex is held, every set a wake-up call), so
// one run gives the ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "os.h"

#include <sys/resource.h>

namespace {

// The plain event: what the OS layer did before it tracked waiters.
class ReferenceEvent {
public:
    void set()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        cond_.notify_one();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return signalled_; });
        signalled_ = false;
    }
    bool try_wait()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool was = signalled_;
        signalled_ = false;
        return was;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;
};

struct OsEvent {
    os_event_t* ev = os_event_create(0, 0);
    ~OsEvent() { os_event_delete(ev); }
    void set() { os_event_set(ev); }
    void wait() { os_event_wait(ev, OS_INFINITE); }
    bool try_wait() { return os_event_wait(ev, 0) == OS_WAIT_SIGNALED; }
};

long context_switches()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// One iteration is one round trip: two hand-offs.
template <class Event>
void BM_PingPong(benchmark::State& state)
{
    Event ping, pong;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        for (;;) {
            ping.wait();
            if (stop.load(std::memory_order_relaxed))
                return;
            pong.set();
        }
    });
    const long switches_before = context_switches();
    for (auto _ : state) {
        ping.set();
        pong.wait();
    }
    const long switches = context_switches() - switches_before;
    stop = true;
    ping.set();
    echo.join();
    state.counters["ns/hand-off"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
    state.counters["switches/hand-off"] = static_cast<double>(switches) / (static_cast<double>(state.iterations()) * 2);
}
BENCHMARK_TEMPLATE(BM_PingPong, ReferenceEvent)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PingPong, OsEvent)->UseRealTime();

// Setting an event that is already set changes nothing.
template <class Event>
void BM_SetAlreadySet(benchmark::State& state)
{
    Event ev;
    ev.set();
    for (auto _ : state)
        ev.set();
}
BENCHMARK_TEMPLATE(BM_SetAlreadySet, ReferenceEvent);
BENCHMARK_TEMPLATE(BM_SetAlreadySet, OsEvent);

// A set that nobody waits for, taken later by a wait that need not sleep:
// the pattern of a worker that is busy when it is signalled.
template <class Event>
void BM_SetThenTake(benchmark::State& state)
{
    Event ev;
    for (auto _ : state) {
        ev.set();
        benchmark::DoNotOptimize(ev.try_wait());
    }
}
BENCHMARK_TEMPLATE(BM_SetThenTake, ReferenceEvent);
BENCHMARK_TEMPLATE(BM_SetThenTake, OsEvent);

}  // namespace

BENCHMARK_MAIN();
