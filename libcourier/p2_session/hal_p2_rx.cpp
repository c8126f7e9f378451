// The session receive engine: the intake of the chunks the physical layer
// hands up, the receive thread that parses each peer's byte stream, and the
// data handler that reassembles multi-packet tasks and delivers to the host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "hal_p1.h"
#include "hal_p2_state.h"

using namespace hal_p2_state;

static const char* const kRxLoopName = "th_p2_rxloop";
static const char* const kDataHandlerName = "session_data_proxy_callback";

// A swap never holds more than this: one less than its buffer.
static const u_int32_t kSwapLimit = P2_SWAP_SIZE - 1;

// The parser swap: the bytes of one peer being parsed (receive thread only).
static p2_swap_t _p2_rx_swap;

// The delivery swap: the chunk being handed to the host.
static p2_swap_t _p2_cache_swap;

// The tags of the receive cache's tasks, listed by a cycle that must drain
// them all (receive thread only). Grown as needed, never shrunk.
static u_int64_t* _rx_tags = nullptr;
static size_t _rx_tags_capacity = 0;

// The receive tasks that have had chunks since their last drain, the latest
// arrival last. A task whose held bytes have not changed since its last
// drain cannot make progress, so a cycle drains only these; its cost grows
// with what arrived, not with the number of peers. Under the receive-queue
// lock.
class pending_tasks {
public:
    // Records an arrival for `tag`; false when there is no memory to. The
    // latest arrival's tag again (one peer sending) changes nothing; the
    // entries a take gave back are used again, so the usual cycle of one
    // arrival and one take allocates nothing.
    bool touch(u_int64_t tag) noexcept
    {
        if (!order_.empty() && order_.back() == tag)
            return true;
        const auto found = index_.find(tag);
        if (found != index_.end()) {
            order_.splice(order_.end(), order_, found->second);
            return true;
        }
        if (!spare_order_.empty()) {
            order_.splice(order_.end(), spare_order_, spare_order_.begin());
            order_.back() = tag;
        } else {
            try {
                order_.push_back(tag);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        try {
            if (!spare_index_.empty()) {
                spare_index_.key() = tag;
                spare_index_.mapped() = std::prev(order_.end());
                index_.insert(std::move(spare_index_));
            } else {
                index_.emplace(tag, std::prev(order_.end()));
            }
        } catch (const std::bad_alloc&) {
            spare_order_.splice(spare_order_.begin(), order_, std::prev(order_.end()));
            return false;
        }
        return true;
    }
    // Takes out the tag of the latest arrival.
    bool take_newest(u_int64_t* tag) noexcept
    {
        if (order_.empty())
            return false;
        *tag = order_.back();
        auto entry = index_.extract(*tag);
        if (spare_index_.empty())
            spare_index_ = std::move(entry);
        if (spare_order_.size() < kSpareKept)
            spare_order_.splice(spare_order_.begin(), order_, std::prev(order_.end()));
        else
            order_.pop_back();
        return true;
    }

private:
    using index_map = std::unordered_map<u_int64_t, std::list<u_int64_t>::iterator>;
    static constexpr size_t kSpareKept = 64;
    std::list<u_int64_t> order_;
    index_map index_;
    // Entries kept for reuse: every list entry taken out, one index entry.
    std::list<u_int64_t> spare_order_;
    index_map::node_type spare_index_;
};

static pending_tasks* _rx_pending = nullptr; // made at the first arrival; lives for the process
// Set when an arrival could not be recorded: the next cycle drains every task.
static bool _rx_pending_lost = false;

// The last sweep of idle receive tasks outside the time-out pass (SYSClock).
static u_int32_t _rx_last_sweep = 0;
static const u_int32_t RX_SWEEP_INTERVAL_MS = 1000;

// The receive cache takes a key of 0 for "the first task": the chunks of
// bytes outside physical frames on channel 0, whose tag is 0, would be
// stored in whichever peer's task comes first and parsed as part of its
// stream. They are kept under a key of their own instead, one no physical
// frame's tag has (those all carry task number 0), and parsed as tag 0.
static const u_int64_t STRAY_STREAM_KEY = utag_with_id(0, UTAG_ID_MASK);

static u_int64_t rx_key_of(u_int64_t session) { return session == 0 ? STRAY_STREAM_KEY : session; }
static u_int64_t rx_session_of(u_int64_t key) { return key == STRAY_STREAM_KEY ? 0 : key; }

// ---- what each reassembly task holds, and what was delivered ----------------
//
// Frames carry no sequence number, so a packet's bytes are what tells a
// resend from a new message. For each multi-packet task being reassembled the
// engine keeps a hash of every packet it stored; once the task is delivered
// whole, that record is kept for as long as the sender may still resend it.
// A packet equal to the delivered one (same number, count, size and bytes) is
// a late copy: acknowledged, not kept. Any other packet of that tag ends the
// record, since the sender starts a new message only once it has heard every
// acknowledgement and the link keeps order. A packet that differs from the
// one the task holds under its number, whose task has another count or
// size, or whose task stored nothing for longer than a live sender allows,
// belongs to a new message: the task it would join is an abandoned one and
// goes. All of this is the receive thread's, under the receive-queue lock.

// How long a delivered task's record lasts: the sender drops a message 30 s
// after its last progress, and its last resend may still be on the way.
static const u_int32_t kDeliveredHorizonMs = 40000;
// A live sender makes progress within its 30 s drop time, so a task that
// stored nothing for longer than this was abandoned: a packet of a number it
// lacks belongs to a new message of that tag.
static const u_int32_t kAbandonedMs = 35000;
// Bounds of the delivered records; forgetting one early only means its late
// copies would start a task of their own.
static const size_t kDeliveredTasksKept = 1024;
static const size_t kDeliveredHashesKept = 256 * 1024;

struct packet_record {
    u_int16_t count = 0;
    u_int32_t total = 0;
    u_int32_t stored_at = 0;       // SYSClock of the last packet stored
    u_int32_t delivered_at = 0;    // SYSClock of the delivery
    std::vector<u_int64_t> hashes; // by packet number; 0: not held
};
using record_map = std::unordered_map<u_int64_t, packet_record>;

// Made at the first use; they live for the process (the receive thread may
// still run at exit).
static record_map* _rx_assembling = nullptr; // tasks being reassembled
static record_map* _rx_delivered = nullptr;  // tasks delivered whole
static std::deque<u_int64_t>* _rx_delivered_order = nullptr; // delivery order, for expiry
static size_t _rx_delivered_hashes = 0;

// A multiply-rotate hash over the packet's bytes, eight at a step (a byte
// at a step cost as much as the frame's check sum); each step is a
// bijection of the state, so packets of one length that differ in one word
// never share a hash. Never 0, which marks "not held".
static u_int64_t packet_hash(const void* buf, unsigned nbytes)
{
    constexpr u_int64_t kMul = 0x9E3779B97F4A7C15ull;
    const auto* b = static_cast<const u_int8_t*>(buf);
    u_int64_t h = 0xcbf29ce484222325ull ^ nbytes;
    unsigned i = 0;
    for (; i + 8 <= nbytes; i += 8) {
        u_int64_t w;
        std::memcpy(&w, b + i, sizeof w);
        h ^= w;
        h = ((h << 31) | (h >> 33)) * kMul;
    }
    for (; i < nbytes; ++i)
        h = (h ^ b[i]) * 0x100000001b3ull;
    h ^= h >> 29;
    return h != 0 ? h : 1;
}

static bool records_ready()
{
    if (_rx_assembling == nullptr)
        _rx_assembling = new (std::nothrow) record_map;
    if (_rx_delivered == nullptr)
        _rx_delivered = new (std::nothrow) record_map;
    if (_rx_delivered_order == nullptr)
        _rx_delivered_order = new (std::nothrow) std::deque<u_int64_t>;
    return _rx_assembling != nullptr && _rx_delivered != nullptr && _rx_delivered_order != nullptr;
}

static void forget_delivered(record_map::iterator at)
{
    _rx_delivered_hashes -= at->second.hashes.size();
    _rx_delivered->erase(at);
}

// Drops delivered records past the horizon, and the oldest beyond the bounds.
static void expire_delivered(u_int32_t now)
{
    while (!_rx_delivered_order->empty()) {
        const u_int64_t key = _rx_delivered_order->front();
        const auto found = _rx_delivered->find(key);
        const bool over = _rx_delivered->size() > kDeliveredTasksKept || _rx_delivered_hashes > kDeliveredHashesKept;
        if (found != _rx_delivered->end() && !over && now - found->second.delivered_at <= kDeliveredHorizonMs)
            break;
        _rx_delivered_order->pop_front();
        if (found != _rx_delivered->end() && (over || now - found->second.delivered_at > kDeliveredHorizonMs))
            forget_delivered(found);
    }
}

// Remembers packet `id` of `key`'s task as held.
static void note_held(u_int64_t key, unsigned id, unsigned count, u_int32_t total, u_int64_t hash, u_int32_t now)
{
    if (!records_ready())
        return;
    try {
        packet_record& record = (*_rx_assembling)[key];
        if (record.hashes.size() != count) {
            record.count = static_cast<u_int16_t>(count);
            record.total = total;
            record.hashes.assign(count, 0);
        }
        record.hashes[id] = hash;
        record.stored_at = now;
    } catch (const std::bad_alloc&) {
        _rx_assembling->erase(key);
    }
}

// The task of `key` was delivered whole: its record now stands for it.
static void note_delivered(u_int64_t key, u_int32_t now)
{
    if (!records_ready())
        return;
    const auto held = _rx_assembling->find(key);
    if (held == _rx_assembling->end())
        return;
    const auto old = _rx_delivered->find(key);
    if (old != _rx_delivered->end())
        forget_delivered(old);
    try {
        _rx_delivered_order->push_back(key);
        packet_record& record = (*_rx_delivered)[key];
        record = std::move(held->second);
        record.delivered_at = now;
        _rx_delivered_hashes += record.hashes.size();
    } catch (const std::bad_alloc&) {
    }
    _rx_assembling->erase(key);
    expire_delivered(now);
}

enum class packet_kind {
    fresh,     // to be stored
    held,      // the task already holds these very bytes
    late_copy, // a copy of a packet of the task last delivered
    stale,     // the task it would join belongs to an abandoned message
};

static packet_kind classify_packet(u_int64_t key, bool task_exists, unsigned id, unsigned count, u_int32_t total,
                                   u_int64_t hash, u_int32_t now)
{
    if (!records_ready())
        return packet_kind::fresh;
    expire_delivered(now);
    const auto delivered = _rx_delivered->find(key);
    if (delivered != _rx_delivered->end()) {
        const packet_record& d = delivered->second;
        if (d.count == count && d.total == total && d.hashes[id] == hash)
            return packet_kind::late_copy;
        forget_delivered(delivered);
    }
    const auto held = _rx_assembling->find(key);
    if (held == _rx_assembling->end())
        return packet_kind::fresh;
    if (!task_exists) {
        _rx_assembling->erase(held); // the cache let it expire
        return packet_kind::fresh;
    }
    const packet_record& a = held->second;
    if (a.count != count || a.total != total)
        return packet_kind::stale;
    if (a.hashes[id] == 0)
        return now - a.stored_at > kAbandonedMs ? packet_kind::stale : packet_kind::fresh;
    return a.hashes[id] == hash ? packet_kind::held : packet_kind::stale;
}

static void forget_delivered_task(u_int64_t key)
{
    if (_rx_delivered == nullptr)
        return;
    const auto found = _rx_delivered->find(key);
    if (found != _rx_delivered->end())
        forget_delivered(found);
}

static void forget_assembling(u_int64_t key)
{
    if (_rx_assembling != nullptr)
        _rx_assembling->erase(key);
}

// Keeps the records of tasks the cache no longer holds from piling up.
static void prune_assembling(bool (*exists)(u_int64_t))
{
    if (_rx_assembling == nullptr || _rx_assembling->size() < 4096)
        return;
    for (auto at = _rx_assembling->begin(); at != _rx_assembling->end();)
        at = exists(at->first) ? std::next(at) : _rx_assembling->erase(at);
}

// ---- frame starts that never complete ---------------------------------------
//
// Bytes that begin a session frame whose rest has not arrived are put back
// and parsed again with what follows. A start whose rest never comes would
// swallow everything the peer sends after it (its acknowledgements too), for
// as long as bytes keep arriving. Once the first byte of a start that the
// parser keeps is older than the receive time-out, that byte goes up as a
// stray byte and the rest is parsed again.

// Receive task → SYSClock when the start now at the front of its kept bytes
// was first kept. Receive thread only.
static std::unordered_map<u_int64_t, u_int32_t>* _rx_start_since = nullptr;

// Under the receive-queue lock.
static void note_arrival(u_int64_t tag)
{
    if (_rx_pending == nullptr)
        _rx_pending = new (std::nothrow) pending_tasks;
    if (_rx_pending == nullptr || !_rx_pending->touch(tag))
        _rx_pending_lost = true;
}

// Recounts one receive task. The cache's update would also walk every other
// task to sweep the idle ones, which would make each drain cost as much as
// all the other peers; those are swept by the time-out pass and, under
// steady traffic, at most once a second by the cycle.
static void recount_rx_task(u_int64_t tag)
{
    u_int64_t key = tag;
    unsigned int held = 0;
    _p2_rx._rx_queue->get(_p2_rx._rx_queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&key), &held);
}

// ---- intake -----------------------------------------------------------------------

// Whether the receive cache takes `nbytes` more and holds no more than
// `limit` unparsed bytes: it counts a push at once, and a drained task once
// the drain recounts it.
static bool rx_cache_takes(T_QUEUE* queue, unsigned int nbytes, u_int32_t limit)
{
    os_cs_guard lock(queue->_lockMutex);
    const u_int32_t held = queue->_used_bytes;
    return held <= limit && nbytes <= limit - held;
}

int input_data_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    (void)dwData;
    // Number of the next received chunk; wraps. Kept under the receive-queue lock.
    static u_int32_t index = 0;
    // What the receive cache may hold of all peers' unparsed bytes. Above it
    // a chunk is dropped, so a flood that comes faster than the thread parses
    // keeps memory flat and leaves a backlog parsed in milliseconds; a peer's
    // window of packets is far below it. The drop episode in progress: chunks
    // and bytes dropped since the last chunk taken (under the lock).
    static const u_int32_t kHeldLimit = 4u << 20;
    static u_int32_t dropped_chunks = 0;
    static u_int64_t dropped_bytes = 0;
    if (_p2_rx._rx_queue == nullptr)
        return -1;

    const u_int64_t key = rx_key_of(session_id);
    const T_Box box = cache_receive_task_box(key);
    E_TASKTYPE created;
    u_int32_t episode_chunks = 0;
    u_int64_t episode_bytes = 0;
    {
        // Under the lock, so the receive thread's listing of the tasks
        // cannot be overtaken by a new one.
        os_cs_guard lock(_p2_rx._g_cs_rx_queue);
        if (!rx_cache_takes(_p2_rx._rx_queue, nbytes, kHeldLimit)) {
            ++dropped_chunks;
            dropped_bytes += nbytes;
            return 0;
        }
        episode_chunks = dropped_chunks;
        episode_bytes = dropped_bytes;
        dropped_chunks = 0;
        dropped_bytes = 0;
        created = _p2_rx._rx_queue->create(_p2_rx._rx_queue, box);
    }
    // One line for a whole episode of drops, once a chunk is taken again.
    if (episode_chunks != 0)
        __cxx_utils_log_print(CXX_LOG_WARN, P2_HAL_TAG,
                              "[%s] receive cache full (limit %u bytes): dropped %llu bytes in %u chunks\n", __func__,
                              kHeldLimit, static_cast<unsigned long long>(episode_bytes), episode_chunks);
    if (created == e_FAIL) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] e_FAIL == _rx_queue->create(_rx_queue, tb)", __func__);
        return -1;
    }
    CxLogDumpBuffer(P2_HAL_TAG, "input_data_callback", buf, nbytes);

    u_int32_t next;
    {
        os_cs_guard lock(_p2_rx._g_cs_rx_queue);
        // A chunk larger than a swap can hold would never be taken from the
        // queue: it is queued in pieces a swap can hold, in order.
        const auto* bytes = static_cast<const u_int8_t*>(buf);
        u_int32_t offset = 0;
        do {
            const u_int32_t piece = nbytes - offset < kSwapLimit ? nbytes - offset : kSwapLimit;
            T_DataBlock chunk = {};
            chunk.UTAG.key = key;
            chunk.u16DataSize = static_cast<u_int16_t>(piece);
            chunk.bIsUpdateTimestamp = eTS_DEF;
            chunk.u32ID = index++;
            chunk.pu8Data = bytes != nullptr ? bytes + offset : nullptr;
            _p2_rx._rx_queue->push(_p2_rx._rx_queue, chunk);
            offset += piece;
        } while (offset < nbytes);
        note_arrival(key);
        next = index;
    }
    if (p2_log_on(CXX_LOG_INFO)) {
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] \n p1 upload packet size:id:%d,%d\n", __func__, next, nbytes);
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ++++ SetEvent( g_hEvtRxSignal ) ++++", __func__);
    }
    os_event_set(_p2_rx.g_hEvtRxSignal);
    return 0;
}

int input_event_callback(const u_int64_t session_id, const unsigned int wparam, const uintptr_t lparam, uintptr_t dwData)
{
    return ORVEX_WORD_ACQUIRE(_p2_host._output_lpfn_p2_event_2_app_cb)(session_id, wparam, lparam, dwData);
}

// ---- the receive thread -------------------------------------------------------------

// Appends unconsumed chunks of `session` to the parser swap while they fit;
// returns the bytes appended. *pContinue is cleared when the task has no
// chunk left, and stays set when the next chunk did not fit.
static u_int32_t CopyData_RawData2RXSwap(u_int64_t session, u_int32_t* pu32oldindex, int* pContinue)
{
    u_int32_t copied = 0;
    for (;;) {
        T_TASKDATA_OUT chunk;
        if (_p2_rx._rx_queue->pop(_p2_rx._rx_queue, session, &chunk) == e_DATA_NULL) {
            *pContinue = 0;
            recount_rx_task(session);
            return copied;
        }
        const u_int32_t size = chunk.DB_Packet.u16DataSize;
        if (_p2_rx_swap.rx_size + copied + size > kSwapLimit)
            return copied;
        if (size != 0)
            std::memcpy(_p2_rx_swap.rx_buf + _p2_rx_swap.rx_size + copied, chunk.pu8Data, size);
        *pu32oldindex = chunk.DB_Packet.u32ID;
        _p2_rx._rx_queue->tag(_p2_rx._rx_queue, session, chunk.DB_Packet.u32ID, eTAG_DELETE);
        copied += size;
    }
}

// Whether the frame start kept at the front of the parser swap for
// `session` has waited longer than the receive time-out; notes when a start
// is first kept. `moved` says whether the parse consumed bytes, in which case
// the start at the front is a new one.
static bool kept_start_expired(u_int64_t session, bool moved)
{
    if (_rx_start_since == nullptr)
        _rx_start_since = new (std::nothrow) std::unordered_map<u_int64_t, u_int32_t>;
    if (_rx_start_since == nullptr)
        return false;
    const auto now = static_cast<u_int32_t>(SYSClock());
    const auto found = _rx_start_since->find(session);
    if (found == _rx_start_since->end() || moved) {
        if (_rx_start_since->size() >= 4096)
            _rx_start_since->clear(); // receive tasks swept with their starts kept
        try {
            (*_rx_start_since)[session] = now;
        } catch (const std::bad_alloc&) {
        }
        return false;
    }
    // With a receive time-out of 0 the receive thread polls: nothing is
    // given up by age.
    const u_int32_t limit = ORVEX_WORD_LOAD(_hal_p2_config.u16RxTimeOutIntervalSec) * 1000u;
    if (limit == 0 || now - found->second < limit)
        return false;
    _rx_start_since->erase(found);
    return true;
}

static void forget_kept_start(u_int64_t session)
{
    if (_rx_start_since != nullptr)
        _rx_start_since->erase(session);
}

// The drain loop for one receive task: its queued chunks are parsed as one
// stream; bytes of a frame still incomplete go back into the task, ahead of
// later arrivals.
static void p2_drain_task(u_int64_t session)
{
    const u_int64_t stream_tag = rx_session_of(session);
    int more = 1;
    u_int32_t last = 0;
    do {
        const u_int32_t appended = CopyData_RawData2RXSwap(session, &last, &more);
        if (appended == 0 && _p2_rx_swap.rx_size == 0)
            continue;
        _p2_rx_swap.rx_size = static_cast<u_int16_t>(_p2_rx_swap.rx_size + appended);
        const u_int32_t before = _p2_rx_swap.rx_size;
        if (p2_log_on(CXX_LOG_INFO))
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ====1====u32OldSwapSize:%d,index:%d,bContinue=%d===========\n",
                                  kRxLoopName, before, last, more);
        p2_packet_recv_process(&_p2_interface, stream_tag, _p2_rx_swap.rx_buf, _p2_rx_swap.rx_size);
        if (p2_log_on(CXX_LOG_INFO))
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ====2====u32OldSwapSize:%d===========\n", kRxLoopName,
                                  _p2_rx_swap.rx_size);

        const u_int32_t packet_size = ORVEX_WORD_LOAD(_hal_p2_config.u16PacketSize);
        const u_int32_t consumed = before - _p2_rx_swap.rx_size;
        if (_p2_rx_swap.rx_size == 0) {
            forget_kept_start(session);
            continue;
        }
        // No progress: bytes that cannot begin a complete frame. They are
        // discarded above twice the packet size, and also when the swap
        // could not take the next chunk, since the same bytes would come
        // back, unparsed, for ever.
        if (consumed == 0 && (before > 2 * packet_size || more)) {
            _p2_rx_swap.rx_size = 0;
            forget_kept_start(session);
            continue;
        }
        if (kept_start_expired(session, consumed != 0)) {
            // The start's first byte goes up as a stray byte; the rest is
            // parsed again at once.
            __cxx_utils_log_print(CXX_LOG_WARN, P2_HAL_TAG,
                                  "[%s] a frame start kept longer than the receive time-out is given up\n", kRxLoopName);
            _p2_interface.cb_handler->lpfn_p2_data_cb(0, _p2_rx_swap.rx_buf, 1, 0);
            std::memmove(_p2_rx_swap.rx_buf, _p2_rx_swap.rx_buf + 1, _p2_rx_swap.rx_size - 1u);
            _p2_rx_swap.rx_size = static_cast<u_int16_t>(_p2_rx_swap.rx_size - 1u);
            more = 1;
            continue;
        }
        T_DataBlock rest = {};
        rest.UTAG.key = session;
        rest.u16DataSize = _p2_rx_swap.rx_size;
        rest.bIsUpdateTimestamp = eTS_NOTUPDATE;
        rest.u32ID = last;
        rest.pu8Data = _p2_rx_swap.rx_buf;
        _p2_rx._rx_queue->push(_p2_rx._rx_queue, rest);
        recount_rx_task(session);
        _p2_rx_swap.rx_size = 0;
    } while (more);
}

// Lists the tags of the receive cache's tasks into _rx_tags; returns how
// many, or 0 when the list cannot be had. Slots the cache leaves unwritten
// hold `filler`.
static size_t list_rx_tasks(u_int64_t filler)
{
    unsigned int count = 0;
    _p2_rx._rx_queue->get(_p2_rx._rx_queue, CMD_GETTASKCNT, 0, &count);
    if (count <= 1)
        return 0; // the newest is the only one
    if (count > _rx_tags_capacity) {
        auto* grown = static_cast<u_int64_t*>(std::realloc(_rx_tags, count * sizeof(u_int64_t)));
        if (grown == nullptr) {
            __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] no memory to list %u receive tasks\n", kRxLoopName, count);
            return 0;
        }
        _rx_tags = grown;
        _rx_tags_capacity = count;
    }
    for (unsigned int i = 0; i < count; ++i)
        _rx_tags[i] = filler;
    if (_p2_rx._rx_queue->get(_p2_rx._rx_queue, CMD_GETUTAGLIST, 0, reinterpret_cast<unsigned int*>(_rx_tags)) != e_OK)
        return 0;
    return count;
}

// Every task, the newest first: the cycle after an arrival that could not
// be recorded.
static void p2_drain_every_task()
{
    u_int64_t newest = 0;
    if (_p2_rx._rx_queue->get(_p2_rx._rx_queue, CMD_GETNEWESTUTAG, 0, reinterpret_cast<unsigned int*>(&newest)) != e_OK)
        return;
    p2_drain_task(newest);
    // Creation of tasks happens under this lock: the count stays valid.
    const size_t tasks = list_rx_tasks(newest);
    for (size_t i = 0; i < tasks; ++i) {
        if (_rx_tags[i] != newest)
            p2_drain_task(_rx_tags[i]);
    }
}

// One receive cycle: every task that has had chunks since its last drain,
// the latest arrival first, so that bytes of one peer never wait behind
// another peer's arrivals.
static void p2_receive_cycle(bool timed_out)
{
    os_cs_guard lock(_p2_rx._g_cs_rx_queue);
    // A kept frame start is given up by its age even when nothing arrives.
    if (timed_out && _rx_start_since != nullptr) {
        for (const auto& kept : *_rx_start_since)
            note_arrival(kept.first);
    }
    u_int64_t tag = 0;
    while (_rx_pending != nullptr && _rx_pending->take_newest(&tag))
        p2_drain_task(tag);
    if (_rx_pending_lost) {
        _rx_pending_lost = false;
        p2_drain_every_task();
    }
    const auto now = static_cast<u_int32_t>(SYSClock());
    if (now - _rx_last_sweep >= RX_SWEEP_INTERVAL_MS) {
        _rx_last_sweep = now;
        _p2_rx._rx_queue->update(_p2_rx._rx_queue, 0);
    }
}

void th_p2_rxloop(void* dwData)
{
    (void)dwData;
    // Only this thread parses, so the codec's swap is this thread's.
    _p2_interface.p2_Swap = &_p2_rx_swap;
    while (!ORVEX_WORD_ACQUIRE(_p2_stop._P2_RX_EXIT_EN_)) {
        const u_int32_t wait_ms = ORVEX_WORD_LOAD(_hal_p2_config.u16RxTimeOutIntervalSec) * 1000u;
        const int result = os_event_wait(_p2_rx.g_hEvtRxSignal, wait_ms);
        // Reset before the drain: a chunk pushed during it either is taken
        // by it or sets the event again for the next cycle.
        os_event_reset(_p2_rx.g_hEvtRxSignal);
        if (ORVEX_WORD_ACQUIRE(_p2_stop._P2_RX_EXIT_EN_))
            break;
        if (result == OS_WAIT_FAILED)
            continue;
        if (result == OS_WAIT_TIMEOUT) {
            _p2_rx._rx_queue->update(_p2_rx._rx_queue, 0); // sweeps out idle receive tasks
            _p2_rx._cache_queue->update(_p2_rx._cache_queue, 0); // and reassemblies that will not complete
            _p2_rx._large_queue->update(_p2_rx._large_queue, 0);
        }
        p2_receive_cycle(result == OS_WAIT_TIMEOUT);
    }
}

// ---- the data handler ---------------------------------------------------------------

static data_attribute_t attribute_of(unsigned attr, u_int32_t total)
{
    data_attribute_t a = {};
    a.u8SupportCRC = (attr & E_RX_P2) != 0 ? 1 : 0;
    a.u8SupportP1 = (attr & E_RX_P1) != 0 ? 1 : 0;
    a.u8SupportP2 = (attr & E_RX_P2) != 0 ? 1 : 0;
    a.u32TotalTaskDataSize = total;
    return a;
}

// Appends to the delivery swap the run of consecutive packets of `Session`
// that starts at the lowest one not yet delivered, as far as it fits;
// returns the bytes appended. The update at the end completes and removes
// the task once every packet is consumed.
static u_int32_t CopyData_RawData2CacheSwap(T_QUEUE* queue, u_int64_t Session)
{
    u_int32_t copied = 0;
    for (u_int32_t i = 0;;) {
        T_TASKDATA_OUT packet;
        if (queue->peek(queue, Session, static_cast<u_int16_t>(i), &packet) != e_OK)
            break;
        ++i;
        if (packet.DB_Packet.u8State == e_DATA_USED)
            continue;
        const u_int32_t size = packet.DB_Packet.u16DataSize;
        if (_p2_cache_swap.rx_size + copied + size > kSwapLimit)
            break;
        if (size != 0)
            std::memcpy(_p2_cache_swap.rx_buf + _p2_cache_swap.rx_size + copied, packet.pu8Data, size);
        queue->tag(queue, Session, packet.DB_Packet.u32ID, eTAG_REMOVE);
        copied += size;
    }
    queue->update(queue, Session);
    _p2_cache_swap.rx_size = static_cast<u_int16_t>(_p2_cache_swap.rx_size + copied);
    return copied;
}

// Hands the delivery swap to the host and empties it.
static void deliver_chunk(u_int64_t session_id, const data_attribute_t& attribute)
{
    CxLogDumpBuffer(P2_HAL_TAG, kDataHandlerName, _p2_cache_swap.rx_buf, _p2_cache_swap.rx_size);
    ORVEX_WORD_ACQUIRE(_p2_host._output_lpfn_p2_data_2_app_cb)(session_id, _p2_cache_swap.rx_buf,
                                                                   _p2_cache_swap.rx_size,
                                                                   reinterpret_cast<uintptr_t>(&attribute));
    _p2_cache_swap.rx_size = 0;
}

// Stray bytes reach the host only on a channel with raw reception.
static void deliver_stray_bytes(u_int64_t session_id, const void* buf, unsigned nbytes, unsigned attr)
{
    if ((attr & E_RX_PURE) == 0)
        return;
    const data_attribute_t attribute = attribute_of(attr, 0);
    CxLogDumpBuffer(P2_HAL_TAG, kDataHandlerName, buf, nbytes);
    ORVEX_WORD_ACQUIRE(_p2_host._output_lpfn_p2_data_2_app_cb)(session_id, buf, nbytes,
                                                                          reinterpret_cast<uintptr_t>(&attribute));
}

// What the data handler answers the codec for a packet it took and has
// acknowledged itself, before handing anything to the host: a host that acts
// on a delivery at once (even by ending its process) does not hold up or
// lose the acknowledgement.
static const int kTakenAndAcknowledged = 1;

static void acknowledge_packet(u_int64_t session_id, const TASK_DESC_T& desc)
{
    const PACKET_RESPONE_T receipt = {E_REMOTE_RECV_SUCCESS, 0, 0, 0};
    const PACKET_DESC packet = desc.tPktDesc;
    session_event_proxy_callback(session_id, E_RX_RECV_SUCCESS, reinterpret_cast<uintptr_t>(&receipt),
                                 reinterpret_cast<uintptr_t>(&packet));
}

// A one-packet task goes to the host at once, with its descriptor: nothing
// is cached.
static void deliver_one_packet_task(u_int64_t session_id, const void* buf, unsigned nbytes, uintptr_t desc_address)
{
    CxLogDumpBuffer(P2_HAL_TAG, kDataHandlerName, buf, nbytes);
    ORVEX_WORD_ACQUIRE(_p2_host._output_lpfn_p2_data_2_app_cb)(session_id, buf, nbytes, desc_address);
}

// The reassembly cache, too, takes a key of 0 for its first task: task 0 of
// the bytes outside physical frames (tag 0) would be stored in, and complete,
// whichever peer's task comes first. It is kept under a key no tag handed up
// by the physical layer has (their channel bits are never all set); a tag
// equal to that key is refused.
static const u_int64_t TAG_ZERO_TASK_KEY = utag_with_channel(utag_with_id(0, UTAG_ID_MASK), UTAG_CHANNEL_MASK);

static bool task_in(T_QUEUE* queue, u_int64_t key)
{
    u_int64_t counted = key;
    unsigned int held = 0;
    return queue->get(queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&counted), &held) == e_OK;
}

// The reassembly cache holding the task of `key`, or null.
static T_QUEUE* reassembly_queue_of(u_int64_t key)
{
    if (task_in(_p2_rx._cache_queue, key))
        return _p2_rx._cache_queue;
    if (cache_task_count(_p2_rx._large_queue) != 0 && task_in(_p2_rx._large_queue, key))
        return _p2_rx._large_queue;
    return nullptr;
}

static bool reassembly_task_exists(u_int64_t key) { return reassembly_queue_of(key) != nullptr; }

// A task larger than half the reassembly cache goes to a second cache of the
// same size while that one holds no task, and to the first otherwise; smaller
// tasks go only to the first. A message of the largest size the transmit
// side takes therefore has room beside any number of smaller ones, and one
// large task that never completes does not keep the smaller ones out.
static T_QUEUE* create_reassembly_task(const T_Box& box)
{
    T_QUEUE* const queue = _p2_rx._cache_queue;
    T_QUEUE* const large = _p2_rx._large_queue;
    if (box.u32TotalDataSize > queue->_tcc.u32LimitMemSize / 2) {
        large->update(large, 0);
        if (cache_task_count(large) == 0 && large->create(large, box) != e_FAIL)
            return large;
    }
    // The cache counts the bytes it holds only at its recounts: one before
    // the test makes it count what it holds now, and sweeps out the tasks
    // that have expired, which nothing else would while the cache is full.
    queue->update(queue, 0);
    if (queue->create(queue, box) != e_FAIL)
        return queue;
    return nullptr;
}

// Stores one packet of a multi-packet task in the reassembly cache and
// delivers what is ready: while streaming, the run from the lowest
// undelivered packet; otherwise the whole task once every packet is held.
// The packet is acknowledged when it is stored, already held, or a late copy
// of the task last delivered, and before anything goes to the host
// (kTakenAndAcknowledged). -1 when it was not stored and is not
// acknowledged, so that the peer sends it again.
static int reassemble_packet(u_int64_t session_id, const void* buf, unsigned nbytes, const TASK_DESC_T& desc,
                             unsigned attr)
{
    const unsigned count = desc.tPktDesc.u16PacketCnt;
    const unsigned id = desc.tPktDesc.u16PacketID;
    if (session_id == TAG_ZERO_TASK_KEY) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] task %d of a tag the cache cannot keep apart: packet %d lost\n",
                              kDataHandlerName, utag_id(session_id), id);
        return -1;
    }
    // A number outside its task names no packet that could be stored.
    if (id >= count)
        return -1;
    const u_int64_t key = session_id == 0 ? TAG_ZERO_TASK_KEY : session_id;
    const auto now = static_cast<u_int32_t>(SYSClock());
    T_QUEUE* queue = reassembly_queue_of(key);
    const u_int64_t hash = packet_hash(buf, nbytes);
    switch (classify_packet(key, queue != nullptr, id, count, desc.u32TaskDataSize, hash, now)) {
    case packet_kind::late_copy:
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                              "[%s] task %d packet %d equals the one delivered: a late copy, not kept\n",
                              kDataHandlerName, utag_id(session_id), id);
        return 0;
    case packet_kind::held: {
        // A repeat still shows that its sender is alive.
        u_int64_t stamped = key;
        queue->set(queue, CMD_SET_TIMECLOCK, 0, reinterpret_cast<unsigned int*>(&stamped));
        return 0;
    }
    case packet_kind::stale:
        __cxx_utils_log_print(CXX_LOG_WARN, P2_HAL_TAG,
                              "[%s] task %d packet %d starts a new message: the unfinished one of that tag is dropped\n",
                              kDataHandlerName, utag_id(session_id), id);
        queue->del(queue, key);
        queue->update(queue, 0);
        forget_assembling(key);
        queue = nullptr;
        break;
    case packet_kind::fresh:
        break;
    }

    if (queue == nullptr) {
        T_Box box = {};
        box.UTAG.key = key;
        box.u32TotalDataSize = desc.u32TaskDataSize;
        box.u16PacketCnt = static_cast<u_int16_t>(count);
        box.u8Priority = ePRIORITY_NORM;
        box.u8Mode = eBOX_REPLACE;
        box.u8Type = eBOX_FINITE;
        queue = create_reassembly_task(box);
        if (queue == nullptr) {
            __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG,
                                  "[%s] e_FAIL == _cache_queue->create(_cache_queue, tb): task %d of %u bytes refused, packet %d not acknowledged\n",
                                  kDataHandlerName, utag_id(session_id), desc.u32TaskDataSize, id);
            return -1;
        }
        forget_assembling(key);
        prune_assembling(reassembly_task_exists);
    }
    if (p2_log_on(CXX_LOG_INFO))
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] p2 report id<%d>:nbytes:%d\n", kDataHandlerName, id, nbytes);
    E_TASKTYPE stored;
    {
        T_DataBlock packet = {};
        packet.UTAG.key = key;
        packet.u16DataSize = static_cast<u_int16_t>(nbytes);
        packet.bIsUpdateTimestamp = eTS_DEF;
        packet.u32ID = id;
        packet.pu8Data = static_cast<const u_int8_t*>(buf);
        // The reassembly cache is used by this thread alone and serialises
        // its own operations; the lock is taken around the push only, to keep
        // the layer's lock order (receive queue, then reassembly cache).
        os_cs_guard lock(_p2_rx._g_cs_cache_queue);
        stored = queue->push(queue, packet);
    }
    if (stored != e_OK) {
        // An empty packet, or more bytes than the task declared.
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] task %d packet %d of %u bytes not stored\n",
                              kDataHandlerName, utag_id(session_id), id, nbytes);
        return -1;
    }
    note_held(key, id, count, desc.u32TaskDataSize, hash, now);
    acknowledge_packet(session_id, desc);

    const data_attribute_t attribute = attribute_of(attr, desc.u32TaskDataSize);
    if (count > ORVEX_WORD_LOAD(_hal_p2_config.u16MaxCachePacketCntLimit)) {
        // Streaming: the whole run that is ready from the lowest undelivered
        // packet, chunk by chunk. A packet that fills a gap may release more
        // than one chunk, and no later arrival need come to take the rest.
        while (CopyData_RawData2CacheSwap(queue, key) != 0)
            deliver_chunk(session_id, attribute);
        _p2_cache_swap.rx_size = 0;
        if (!task_in(queue, key))
            note_delivered(key, now);
        return kTakenAndAcknowledged;
    }

    u_int64_t counted = key;
    unsigned int held = 0;
    queue->get(queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&counted), &held);
    if (held != count)
        return kTakenAndAcknowledged;
    while (CopyData_RawData2CacheSwap(queue, key) != 0)
        deliver_chunk(session_id, attribute);
    _p2_cache_swap.rx_size = 0;
    if (!task_in(queue, key))
        note_delivered(key, now);
    __cxx_utils_log_print(
        CXX_LOG_INFO, P2_HAL_TAG,
        "[%s] ********************************************************************recevice  data complete************\n",
        kDataHandlerName);
    return kTakenAndAcknowledged;
}

int session_data_proxy_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    if (p1() == nullptr)
        return 0; // not registered: no channel to ask, no host to deliver to
    const auto attr = static_cast<unsigned>(p1()->get(session_id, CMD_CHANNEL_GET_PROTOCOL_ATTR, 0, 0));
    if (dwData == 0) {
        deliver_stray_bytes(session_id, buf, nbytes, attr);
        return 0;
    }

    TASK_DESC_T desc;
    std::memcpy(&desc, reinterpret_cast<const void*>(dwData), sizeof desc);
    const unsigned count = desc.tPktDesc.u16PacketCnt;
    if (p2_log_on(CXX_LOG_INFO))
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] >>>>>>p2 taskid:<%d>-packid<%d>:nbytes:<%d>-u16PacketCnt<%d><<<<<<\n",
                              __func__, utag_id(session_id), desc.tPktDesc.u16PacketID, nbytes, count);
    if (count == 1) {
        // A new message of the tag: a task delivered before under it has no
        // more copies on the way.
        forget_delivered_task(session_id == 0 ? TAG_ZERO_TASK_KEY : session_id);
        acknowledge_packet(session_id, desc);
        deliver_one_packet_task(session_id, buf, nbytes, dwData);
        return kTakenAndAcknowledged;
    }
    // A count of 0 names no packet to reassemble: the payload is ignored.
    if (count == 0 || _p2_rx._cache_queue == nullptr)
        return 0;
    return reassemble_packet(session_id, buf, nbytes, desc, attr);
}

// ---- link reset ---------------------------------------------------------------------

// Drops every task of `queue`.
static void drop_every_task(T_QUEUE* queue)
{
    unsigned int count = 0;
    queue->get(queue, CMD_GETTASKCNT, 0, &count);
    if (count != 0) {
        std::unique_ptr<u_int64_t[]> tags(new (std::nothrow) u_int64_t[count]);
        if (tags != nullptr && queue->get(queue, CMD_GETUTAGLIST, 0, reinterpret_cast<unsigned int*>(tags.get())) == e_OK) {
            for (unsigned int i = 0; i < count; ++i)
                queue->del(queue, tags[i]);
        }
    }
    queue->update(queue, 0);
}

void hal_p2_rx_reset_link()
{
    if (_p2_rx._rx_queue == nullptr)
        return;
    os_cs_guard lock(_p2_rx._g_cs_rx_queue);
    drop_every_task(_p2_rx._rx_queue);
    {
        os_cs_guard cache_lock(_p2_rx._g_cs_cache_queue);
        drop_every_task(_p2_rx._cache_queue);
        drop_every_task(_p2_rx._large_queue);
    }
    u_int64_t tag = 0;
    while (_rx_pending != nullptr && _rx_pending->take_newest(&tag)) {
    }
    _rx_pending_lost = false;
    if (_rx_start_since != nullptr)
        _rx_start_since->clear();
    // The new link's messages owe nothing to the old one's.
    if (_rx_assembling != nullptr)
        _rx_assembling->clear();
    if (_rx_delivered != nullptr && _rx_delivered_order != nullptr) {
        _rx_delivered->clear();
        _rx_delivered_order->clear();
        _rx_delivered_hashes = 0;
    }
}
