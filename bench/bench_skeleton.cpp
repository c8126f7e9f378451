// The skeleton's threads and frames (what they model: bench_skeleton.h).
#include "bench_skeleton.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "os.h"

namespace skeleton {
namespace {

constexpr size_t kPacket = 1024;      // the session packet size
constexpr size_t kP1Payload = 244;    // the physical frames' largest payload
constexpr size_t kP1Overhead = 16;    // physical header, check sum, end mark
constexpr size_t kP2Overhead = 20;    // session header, check sum, end mark
constexpr size_t kReadSize = 4096;    // the host reader's read
constexpr size_t kChunk = 1024;       // the channel layer's receive swap

enum frame_type : uint8_t { kData = 1, kAck, kNotice, kReady, kQuery, kReply };

void put16(uint8_t* p, unsigned v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v & 0xFFFFu);
    put16(p + 2, v >> 16);
}
unsigned get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }

// Bytes handed from one thread to the next: a queue under a lock, and the
// manual-reset event the next thread waits on.
struct handoff {
    os_critical_section_t* lock = os_cs_create();
    os_event_t* ready = os_event_create(1, 0);
    std::vector<uint8_t> bytes; // under lock

    void put(const uint8_t* p, size_t n)
    {
        {
            os_cs_guard guard(lock);
            bytes.insert(bytes.end(), p, p + n);
        }
        os_event_set(ready);
    }
    // Waits for bytes and appends them all to `to`.
    void take(std::vector<uint8_t>& to)
    {
        os_event_wait(ready, 5000);
        os_event_reset(ready);
        os_cs_guard guard(lock);
        to.insert(to.end(), bytes.begin(), bytes.end());
        bytes.clear();
    }
};

struct state {
    os_stream_t* stream = nullptr;
    callbacks cb;
    os_event_t* closed = os_event_create(1, 0);
    os_critical_section_t* hook_lock = os_cs_create(); // the write hook's
    os_critical_section_t* p1_lock = os_cs_create();   // the physical send path's
    handoff p1_in;                                     // reader -> physical receive
    handoff p2_in;                                     // physical -> session receive

    // The message being sent, under tx_lock.
    os_critical_section_t* tx_lock = os_cs_create();
    os_event_t* tx_signal = os_event_create(1, 0);
    os_event_t* send_signal = os_event_create(1, 0);
    std::vector<uint8_t> tx_bytes;
    std::vector<uint8_t> acked;
    size_t tx_size = 0;
    unsigned tx_count = 0;
    unsigned tx_acked = 0;
    unsigned window = 4;
    bool tx_active = false;
    uint16_t task = 0;

    // The message being received (session receive thread only).
    std::vector<uint8_t> rx_bytes;
    unsigned rx_stored = 0;
};

state* _s = nullptr;

// The physical send path: the frames of one write back to back under its
// lock, each one write under the hook's lock, a yield after each and a
// second one between the frames of a longer write.
void p1_write(const uint8_t* bytes, size_t n)
{
    uint8_t frame[kP1Payload + kP1Overhead] = {0xA5, 0x5A};
    const size_t count = (n + kP1Payload - 1) / kP1Payload;
    os_cs_guard guard(_s->p1_lock);
    for (size_t offset = 0; offset < n;) {
        const size_t len = std::min(kP1Payload, n - offset);
        frame[3] = static_cast<uint8_t>(len);
        std::memcpy(frame + 12, bytes + offset, len);
        {
            os_cs_guard hook(_s->hook_lock);
            os_stream_write(_s->stream, frame, len + kP1Overhead);
        }
        os_yield();
        if (count > 1)
            os_yield();
        offset += len;
    }
}

// A session frame of `type` around `len` payload bytes, into the physical path.
void p2_write(uint8_t type, unsigned id, unsigned count, uint32_t total, const uint8_t* payload, size_t len)
{
    uint8_t frame[kPacket + kP2Overhead] = {0x5A, 0xA5, type};
    put16(frame + 4, static_cast<unsigned>(len));
    put16(frame + 6, _s->task);
    put16(frame + 8, id);
    put16(frame + 10, count);
    put32(frame + 12, total);
    if (len != 0)
        std::memcpy(frame + 16, payload, len);
    p1_write(frame, len + kP2Overhead);
}

void reader(void*)
{
    uint8_t buf[kReadSize];
    for (;;) {
        const long n = os_stream_read(_s->stream, buf, sizeof buf);
        if (n <= 0)
            break;
        // The channel layer hands a read up in chunks of its swap's size,
        // and the physical layer wakes its thread for each.
        for (long at = 0; at < n; at += static_cast<long>(kChunk))
            _s->p1_in.put(buf + at, std::min(kChunk, static_cast<size_t>(n - at)));
    }
    os_event_set(_s->closed);
}

// Each physical frame's payload goes to the session receive thread as it is found.
void p1_receiver(void*)
{
    std::vector<uint8_t> pending;
    pending.reserve(1 << 16);
    for (;;) {
        _s->p1_in.take(pending);
        size_t at = 0;
        while (pending.size() - at >= 4 && pending.size() - at >= pending[at + 3] + kP1Overhead) {
            const size_t len = pending[at + 3];
            _s->p2_in.put(pending.data() + at + 12, len);
            at += len + kP1Overhead;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
}

void on_ack(unsigned id)
{
    bool wake = false;
    {
        os_cs_guard guard(_s->tx_lock);
        if (!_s->tx_active || id >= _s->tx_count || _s->acked[id] != 0)
            return;
        _s->acked[id] = 1;
        ++_s->tx_acked;
        wake = _s->tx_acked == _s->tx_count || id == _s->tx_count - 1;
    }
    if (wake)
        os_event_set(_s->tx_signal);
}

void on_data(unsigned id, unsigned count, uint32_t total, const uint8_t* payload, size_t len)
{
    if (_s->rx_bytes.size() != total)
        _s->rx_bytes.resize(total);
    if (static_cast<size_t>(id) * kPacket + len <= total)
        std::memcpy(_s->rx_bytes.data() + static_cast<size_t>(id) * kPacket, payload, len);
    p2_write(kAck, id, count, 0, nullptr, 0);
    if (++_s->rx_stored == count) {
        _s->rx_stored = 0;
        if (_s->cb.delivered != nullptr)
            _s->cb.delivered(total);
    }
}

void p2_receiver(void*)
{
    std::vector<uint8_t> pending;
    pending.reserve(1 << 16);
    for (;;) {
        os_event_wait(_s->p2_in.ready, 5000);
        os_event_reset(_s->p2_in.ready);
        // The queue's lock is held across the whole drain (parse,
        // acknowledgements with their writes and yields, delivery), as the
        // stack's receive thread holds its receive-queue lock: the physical
        // receive thread's next push waits for it.
        os_cs_guard guard(_s->p2_in.lock);
        pending.insert(pending.end(), _s->p2_in.bytes.begin(), _s->p2_in.bytes.end());
        _s->p2_in.bytes.clear();
        size_t at = 0;
        while (pending.size() - at >= 16 && pending.size() - at >= get16(&pending[at + 4]) + kP2Overhead) {
            const uint8_t* f = pending.data() + at;
            const size_t len = get16(f + 4);
            const unsigned id = get16(f + 8), count = get16(f + 10);
            switch (f[2]) {
            case kData: on_data(id, count, get32(f + 12), f + 16, len); break;
            case kAck: on_ack(id); break;
            case kNotice: p2_write(kReady, 0, 0, 0, nullptr, 0); break;
            case kReady: os_event_set(_s->tx_signal); break;
            case kQuery:
                if (_s->cb.query != nullptr)
                    _s->cb.query();
                break;
            case kReply:
                if (_s->cb.reply != nullptr && len == sizeof(bench_link::CpuReply)) {
                    bench_link::CpuReply r;
                    std::memcpy(&r, f + 16, sizeof r);
                    _s->cb.reply(r);
                }
                break;
            default: break;
            }
            at += len + kP2Overhead;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
}

// One cycle: from the first unacknowledged packet, at most a window of
// unacknowledged ones, then a notice when more remain.
void send_cycle()
{
    unsigned window = 0;
    for (unsigned k = 0;; ++k) {
        const uint8_t* payload = nullptr;
        size_t len = 0;
        {
            os_cs_guard guard(_s->tx_lock);
            if (k >= _s->tx_count)
                return;
            if (_s->acked[k] != 0)
                continue;
            if (++window > _s->window) {
                p2_write(kNotice, k, _s->tx_count, 0, nullptr, 0);
                return;
            }
            payload = _s->tx_bytes.data() + static_cast<size_t>(k) * kPacket;
            len = std::min(kPacket, _s->tx_size - static_cast<size_t>(k) * kPacket);
        }
        p2_write(kData, k, _s->tx_count, static_cast<uint32_t>(_s->tx_size), payload, len);
    }
}

void transmitter(void*)
{
    for (;;) {
        os_event_wait(_s->tx_signal, 5000);
        os_event_reset(_s->tx_signal);
        bool done = false;
        {
            os_cs_guard guard(_s->tx_lock);
            if (!_s->tx_active)
                continue;
            done = _s->tx_acked == _s->tx_count;
            if (done)
                _s->tx_active = false;
        }
        if (done)
            os_event_set(_s->send_signal);
        else
            send_cycle();
    }
}

}  // namespace

bool start(os_stream_t* stream, const callbacks& cb)
{
    _s = new state;
    _s->stream = stream;
    _s->cb = cb;
    for (os_thread_fn fn : {reader, p1_receiver, p2_receiver, transmitter})
        if (os_thread_start(fn, nullptr) == nullptr)
            return false;
    return true;
}

bool send(const uint8_t* bytes, size_t nbytes, unsigned window)
{
    {
        os_cs_guard guard(_s->tx_lock);
        _s->tx_bytes.assign(bytes, bytes + nbytes); // the design's copy before the call returns
        _s->tx_size = nbytes;
        _s->tx_count = static_cast<unsigned>((nbytes + kPacket - 1) / kPacket);
        _s->acked.assign(_s->tx_count, 0);
        _s->tx_acked = 0;
        _s->window = window;
        _s->task = static_cast<uint16_t>(_s->task % 4000 + 1);
        _s->tx_active = true;
        os_event_reset(_s->send_signal);
    }
    os_event_set(_s->tx_signal);
    return os_event_wait(_s->send_signal, 10000) == OS_WAIT_SIGNALED;
}

void send_query() { p2_write(kQuery, 0, 0, 0, nullptr, 0); }

void send_reply(const bench_link::CpuReply& reply)
{
    p2_write(kReply, 0, 0, 0, reinterpret_cast<const uint8_t*>(&reply), sizeof reply);
}

void shutdown()
{
    os_cs_guard guard(_s->hook_lock);
    os_stream_shutdown(_s->stream);
}

void wait_closed() { os_event_wait(_s->closed, 0xFFFFFFFFu); }

}  // namespace skeleton
