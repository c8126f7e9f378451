// What bench_host_link and its peer process agree on: the raw operations
// spoken before the stacks start, and the message ids of the CPU query.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bench_link {

// Raw operations, each starting with one byte. Echo: the whole ping of
// kPingSize bytes comes back. Sink: a 32-bit length and that many bytes,
// answered by one byte. Switch: both ends start their stacks on the stream.
constexpr unsigned char kOpEcho = 'P';
constexpr unsigned char kOpSink = 'T';
constexpr unsigned char kOpSwitch = 'S';
constexpr unsigned kPingSize = 20;

// Through the stack: a query message from the host, answered by a reply
// message carrying the peer's CPU time and the bytes delivered to it.
constexpr unsigned kQueryId = 8000;
constexpr unsigned kReplyId = 8001;

struct CpuReply {
    uint64_t cpu_us;
    uint64_t delivered;
    uint64_t switches; // voluntary and involuntary context switches
    uint64_t max_rss_kb; // the process's peak resident memory
    uint64_t user_us;    // the user part of cpu_us
};

inline constexpr uint8_t kHostMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// User and system CPU time of every thread of this process.
inline uint64_t process_cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000u +
           static_cast<uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// User CPU time of every thread of this process.
inline uint64_t process_user_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_utime.tv_sec) * 1000000u + static_cast<uint64_t>(u.ru_utime.tv_usec);
}

// Context switches of every thread of this process.
inline uint64_t process_switches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

// The peak resident memory of this process, in KiB.
inline uint64_t process_max_rss_kb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_maxrss);
}

// "--skeleton": the peer runs the skeleton instead of the stack.
constexpr char kSkeletonOption[] = "--skeleton";

// "--cpu=N" or "--cpu=N-M": the CPUs a process pins itself to, before it
// starts any thread.
constexpr char kCpuOption[] = "--cpu=";

// Pins the calling thread, and so every thread it starts later, to one CPU
// or a range of them. False when `cpu` names no CPUs this process may run on.
inline bool pin_to_cpu(const char* cpu)
{
    char* end = nullptr;
    const long first = std::strtol(cpu, &end, 10);
    long last = first;
    if (end != cpu && *end == '-') {
        const char* from = end + 1;
        last = std::strtol(from, &end, 10);
        if (end == from)
            return false;
    }
    if (end == cpu || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (long n = first; n <= last; ++n)
        CPU_SET(static_cast<int>(n), &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace bench_link
