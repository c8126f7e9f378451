// The far end of bench_host_link: a second process on the other end of the
// stream. It first serves the raw measurements (echo and sink, without the
// stack); after the switch it runs the whole stack through the host API,
// whose session engine acknowledges by itself, and answers each CPU query
// with its own CPU time and the bytes delivered to it so far.
//
// With --skeleton it runs the skeleton on the stream instead, from the
// start: it answers queries the same way.
//
//   bench_host_link_peer [--cpu=N[-M]] [--skeleton] <stream>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench_host_link.h"
#include "bench_skeleton.h"
#include "orvex_host.h"
#include "stream_link.h"

namespace {

std::mutex _lock;
std::condition_variable _changed;
unsigned _queries = 0;           // under _lock
unsigned long long _delivered = 0; // under _lock

int on_data(const u_int64_t tag, const void*, const unsigned int nbytes, uintptr_t)
{
    std::lock_guard<std::mutex> guard(_lock);
    if (utag_id(tag) == bench_link::kQueryId)
        ++_queries;
    else
        _delivered += nbytes;
    _changed.notify_all();
    return 0;
}

int on_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

void on_received(const void* buf, unsigned int n)
{
    Orvex_Stub_NotifyReceivedData(nullptr, const_cast<void*>(buf), n, nullptr);
}

bool read_exactly(os_stream_t* s, void* buf, size_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const long got = os_stream_read(s, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Raw service until the switch: false when the stream ended.
bool serve_raw(os_stream_t* s)
{
    std::vector<unsigned char> sink(1 << 16);
    for (;;) {
        unsigned char op = 0;
        if (!read_exactly(s, &op, 1))
            return false;
        if (op == bench_link::kOpSwitch)
            return true;
        if (op == bench_link::kOpEcho) {
            unsigned char ping[bench_link::kPingSize];
            ping[0] = op;
            if (!read_exactly(s, ping + 1, sizeof ping - 1) || os_stream_write(s, ping, sizeof ping) != 0)
                return false;
        } else if (op == bench_link::kOpSink) {
            uint32_t n = 0;
            if (!read_exactly(s, &n, sizeof n))
                return false;
            while (n > 0) {
                const long got = os_stream_read(s, sink.data(), n < sink.size() ? n : sink.size());
                if (got <= 0)
                    return false;
                n -= static_cast<uint32_t>(got);
            }
            if (os_stream_write(s, &op, 1) != 0)
                return false;
        } else {
            std::fprintf(stderr, "bench peer: unknown raw operation %u\n", op);
            return false;
        }
    }
}

std::atomic<unsigned long long> _skeleton_delivered{0};

void skeleton_delivered(size_t n) { _skeleton_delivered += n; }

void skeleton_query()
{
    bench_link::CpuReply reply{};
    reply.delivered = _skeleton_delivered;
    reply.cpu_us = bench_link::process_cpu_us();
    reply.switches = bench_link::process_switches();
    reply.max_rss_kb = bench_link::process_max_rss_kb();
    reply.user_us = bench_link::process_user_us();
    skeleton::send_reply(reply);
}

// The skeleton's peer: its threads do everything; this one only waits.
int run_skeleton(os_stream_t* stream)
{
    skeleton::callbacks cb;
    cb.delivered = skeleton_delivered;
    cb.query = skeleton_query;
    if (!skeleton::start(stream, cb)) {
        std::fprintf(stderr, "bench peer: the skeleton did not start\n");
        return 2;
    }
    skeleton::wait_closed();
    skeleton::shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    os_stream_t* stream = argc > 1 ? os_stream_from_argument(argv[argc - 1]) : nullptr;
    if (stream == nullptr) {
        std::fprintf(stderr, "bench peer: started without a stream\n");
        return 2;
    }
    bool skeleton_mode = false;
    for (int i = 1; i < argc - 1; ++i) {
        if (std::strcmp(argv[i], bench_link::kSkeletonOption) == 0) {
            skeleton_mode = true;
            continue;
        }
        if (std::strncmp(argv[i], bench_link::kCpuOption, sizeof bench_link::kCpuOption - 1) == 0 &&
            !bench_link::pin_to_cpu(argv[i] + sizeof bench_link::kCpuOption - 1)) {
            std::fprintf(stderr, "bench peer: %s: no such CPU to run on\n", argv[i]);
            return 2;
        }
    }
    if (skeleton_mode)
        return run_skeleton(stream);
    if (!serve_raw(stream))
        return 0;

    Orvex_Stub_LibStartup(0);
    if (Orvex_Stub_RegisterCallback(on_data, on_event) != E_OK || Orvex_Stub_SetHookDeviceWrite(link_write_hook) != 1 ||
        !link_open(stream, on_received)) {
        std::fprintf(stderr, "bench peer: the stack did not start\n");
        return 2;
    }

    const SendOption_T no_wait{ORVEX_SEND_OPTION_SIZE, 0, 0, 0, 0};
    unsigned answered = 0;
    for (;;) {
        std::unique_lock<std::mutex> guard(_lock);
        if (!_changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return _queries != answered; })) {
            if (link_closed())
                break;
            continue;
        }
        answered = _queries;
        bench_link::CpuReply reply{};
        reply.delivered = _delivered;
        guard.unlock();
        reply.cpu_us = bench_link::process_cpu_us();
        reply.switches = bench_link::process_switches();
        reply.max_rss_kb = bench_link::process_max_rss_kb();
        reply.user_us = bench_link::process_user_us();
        Orvex_Stub_SendData(0, bench_link::kReplyId, &reply, sizeof reply, bench_link::kPeerMac, bench_link::kHostMac,
                            &no_wait);
    }
    link_shutdown();
    return 0;
}
