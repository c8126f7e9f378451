// The session receive engine: the intake of the chunks the physical layer
// hands up, the receive thread that parses each peer's byte stream, and the
// data handler that reassembles multi-packet tasks and delivers to the host.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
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
    // Records an arrival for `tag`; false when there is no memory to.
    bool touch(u_int64_t tag) noexcept
    {
        const auto found = index_.find(tag);
        if (found != index_.end()) {
            order_.splice(order_.end(), order_, found->second);
            return true;
        }
        try {
            order_.push_back(tag);
        } catch (const std::bad_alloc&) {
            return false;
        }
        try {
            index_.emplace(tag, std::prev(order_.end()));
        } catch (const std::bad_alloc&) {
            order_.pop_back();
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
        index_.erase(*tag);
        order_.pop_back();
        return true;
    }

private:
    std::list<u_int64_t> order_;
    std::unordered_map<u_int64_t, std::list<u_int64_t>::iterator> index_;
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

// ---- late copies --------------------------------------------------------------
//
// A packet of a multi-packet task that was just delivered can still come in:
// the peer resent it before it heard every acknowledgement. Kept, it would
// start a task of its own, which a further resend could complete, and the
// host would receive the message twice. A packet whose bytes arrived before
// the acknowledgement that completed its task was written cannot belong to a
// new message of that tag: the peer starts one only once it has heard that
// acknowledgement. Such a packet is acknowledged as always but not stored.
// Anything that arrived later is taken as it comes, so a new message that
// reuses the tag (even with the same bytes) is never refused.

// Where the physical layer's bytes of each received chunk came from: the
// number of the last physical chunk collected into the pass that handed
// them up. Slot i % size holds chunk i; a slot since reused reads unknown.
struct chunk_origin {
    u_int32_t chunk = 0;
    u_int32_t physical = 0;
    bool known = false;
};
static const size_t kOriginSlots = 4096;
static chunk_origin _rx_origins[kOriginSlots]; // under the receive-queue lock

static void note_origin(u_int32_t chunk)
{
    chunk_origin& slot = _rx_origins[chunk % kOriginSlots];
    slot.chunk = chunk;
    slot.known = hal_p1_rx_handing_up(&slot.physical) != 0;
}

static bool origin_of(u_int32_t chunk, u_int32_t* physical)
{
    const chunk_origin& slot = _rx_origins[chunk % kOriginSlots];
    if (!slot.known || slot.chunk != chunk)
        return false;
    *physical = slot.physical;
    return true;
}

// The chunks in the parser swap, in order, each ending at `end` (receive
// thread only). When a chunk's place cannot be recorded, the swap's origins
// are unknown until it is emptied, and no packet in it counts as late.
struct swap_span {
    u_int32_t end;
    u_int32_t chunk;
};
// Lives for the process: the receive thread may still run at exit.
static std::vector<swap_span>& rx_swap_spans()
{
    static auto* spans = new std::vector<swap_span>;
    return *spans;
}
static bool _rx_swap_spans_lost = false;

static void note_span(u_int32_t end, u_int32_t chunk)
{
    try {
        rx_swap_spans().push_back({end, chunk});
    } catch (const std::bad_alloc&) {
        _rx_swap_spans_lost = true;
    }
}

static void forget_spans()
{
    rx_swap_spans().clear();
    _rx_swap_spans_lost = false;
}

// The parse moved the bytes it left to the front of the swap.
static void drop_consumed_spans(u_int32_t consumed)
{
    if (consumed == 0)
        return;
    std::vector<swap_span>& spans = rx_swap_spans();
    size_t kept = 0;
    for (const swap_span& span : spans) {
        if (span.end > consumed)
            spans[kept++] = {span.end - consumed, span.chunk};
    }
    spans.resize(kept);
}

// The physical chunk count read before the current parse wrote any
// acknowledgement (receive thread only).
static u_int32_t _rx_parse_horizon = 0;

// Tasks delivered whole, with the physical chunk count before the parse that
// completed them. Receive thread only; bounded, since forgetting a task only
// means its late copies are taken as they were before.
static std::unordered_map<u_int64_t, u_int32_t>* _rx_delivered = nullptr;
static const size_t kDeliveredTasksKept = 1024;

static void note_delivered(u_int64_t key)
{
    if (_rx_delivered == nullptr)
        _rx_delivered = new (std::nothrow) std::unordered_map<u_int64_t, u_int32_t>;
    if (_rx_delivered == nullptr)
        return;
    if (_rx_delivered->size() >= kDeliveredTasksKept)
        _rx_delivered->clear();
    try {
        (*_rx_delivered)[key] = _rx_parse_horizon;
    } catch (const std::bad_alloc&) {
    }
}

// Whether the packet at `buf` in the parser swap is a late copy of the
// delivered task `key`. The first packet of that tag that arrived later ends
// the task's record: every packet after it arrived later too.
static bool is_late_copy(u_int64_t key, const void* buf)
{
    if (_rx_delivered == nullptr)
        return false;
    const auto delivered = _rx_delivered->find(key);
    if (delivered == _rx_delivered->end())
        return false;
    const auto* at = static_cast<const u_int8_t*>(buf);
    if (_rx_swap_spans_lost || at < _p2_rx_swap.rx_buf || at >= _p2_rx_swap.rx_buf + P2_SWAP_SIZE)
        return false;
    const auto offset = static_cast<u_int32_t>(at - _p2_rx_swap.rx_buf);
    const std::vector<swap_span>& spans = rx_swap_spans();
    const auto span = std::upper_bound(spans.begin(), spans.end(), offset,
                                       [](u_int32_t o, const swap_span& s) { return o < s.end; });
    u_int32_t physical = 0;
    if (span == spans.end() || !origin_of(span->chunk, &physical))
        return false;
    if (static_cast<int32_t>(physical - delivered->second) < 0)
        return true;
    _rx_delivered->erase(delivered);
    return false;
}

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
            note_origin(chunk.u32ID);
            _p2_rx._rx_queue->push(_p2_rx._rx_queue, chunk);
            offset += piece;
        } while (offset < nbytes);
        note_arrival(key);
        next = index;
    }
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] \n p1 upload packet size:id:%d,%d\n", __func__, next, nbytes);
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ++++ SetEvent( g_hEvtRxSignal ) ++++", __func__);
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
        note_span(_p2_rx_swap.rx_size + copied + size, chunk.DB_Packet.u32ID);
        *pu32oldindex = chunk.DB_Packet.u32ID;
        _p2_rx._rx_queue->tag(_p2_rx._rx_queue, session, chunk.DB_Packet.u32ID, eTAG_DELETE);
        copied += size;
    }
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
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ====1====u32OldSwapSize:%d,index:%d,bContinue=%d===========\n",
                              kRxLoopName, before, last, more);
        _rx_parse_horizon = hal_p1_rx_chunks_received();
        p2_packet_recv_process(&_p2_interface, stream_tag, _p2_rx_swap.rx_buf, _p2_rx_swap.rx_size);
        drop_consumed_spans(before - _p2_rx_swap.rx_size);
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ====2====u32OldSwapSize:%d===========\n", kRxLoopName,
                              _p2_rx_swap.rx_size);

        const u_int32_t packet_size = ORVEX_WORD_LOAD(_hal_p2_config.u16PacketSize);
        // No progress: bytes that cannot begin a complete frame. They are
        // discarded above twice the packet size, and also when the swap
        // could not take the next chunk, since the same bytes would come
        // back, unparsed, for ever.
        if (_p2_rx_swap.rx_size == before && (before > 2 * packet_size || more)) {
            _p2_rx_swap.rx_size = 0;
            forget_spans();
        } else if (_p2_rx_swap.rx_size != 0) {
            T_DataBlock rest = {};
            rest.UTAG.key = session;
            rest.u16DataSize = _p2_rx_swap.rx_size;
            rest.bIsUpdateTimestamp = eTS_NOTUPDATE;
            rest.u32ID = last;
            rest.pu8Data = _p2_rx_swap.rx_buf;
            _p2_rx._rx_queue->push(_p2_rx._rx_queue, rest);
            recount_rx_task(session);
            _p2_rx_swap.rx_size = 0;
            forget_spans();
        }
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
static void p2_receive_cycle()
{
    os_cs_guard lock(_p2_rx._g_cs_rx_queue);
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
        }
        p2_receive_cycle();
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
static u_int32_t CopyData_RawData2CacheSwap(u_int64_t Session)
{
    u_int32_t copied = 0;
    for (u_int32_t i = 0;;) {
        T_TASKDATA_OUT packet;
        if (_p2_rx._cache_queue->peek(_p2_rx._cache_queue, Session, static_cast<u_int16_t>(i), &packet) != e_OK)
            break;
        ++i;
        if (packet.DB_Packet.u8State == e_DATA_USED)
            continue;
        const u_int32_t size = packet.DB_Packet.u16DataSize;
        if (_p2_cache_swap.rx_size + copied + size > kSwapLimit)
            break;
        if (size != 0)
            std::memcpy(_p2_cache_swap.rx_buf + _p2_cache_swap.rx_size + copied, packet.pu8Data, size);
        _p2_rx._cache_queue->tag(_p2_rx._cache_queue, Session, packet.DB_Packet.u32ID, eTAG_REMOVE);
        copied += size;
    }
    _p2_rx._cache_queue->update(_p2_rx._cache_queue, Session);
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

static bool reassembly_task_exists(u_int64_t key)
{
    u_int64_t counted = key;
    unsigned int held = 0;
    return _p2_rx._cache_queue->get(_p2_rx._cache_queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&counted),
                                    &held) == e_OK;
}

// Stores one packet of a multi-packet task in the reassembly cache and
// delivers what is ready: while streaming, the run from the lowest
// undelivered packet; otherwise the whole task once every packet is held.
// 0; -1 when the task cannot be reassembled.
static int reassemble_packet(u_int64_t session_id, const void* buf, unsigned nbytes, const TASK_DESC_T& desc,
                             unsigned attr)
{
    T_QUEUE* const queue = _p2_rx._cache_queue;
    const unsigned count = desc.tPktDesc.u16PacketCnt;
    if (session_id == TAG_ZERO_TASK_KEY) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] task %d of a tag the cache cannot keep apart: packet %d lost\n",
                              kDataHandlerName, utag_id(session_id), desc.tPktDesc.u16PacketID);
        return -1;
    }
    const u_int64_t key = session_id == 0 ? TAG_ZERO_TASK_KEY : session_id;
    if (is_late_copy(key, buf)) {
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                              "[%s] task %d packet %d arrived before its delivery was acknowledged: a late copy, not kept\n",
                              kDataHandlerName, utag_id(session_id), desc.tPktDesc.u16PacketID);
        return 0;
    }
    T_Box box = {};
    box.UTAG.key = key;
    box.u32TotalDataSize = desc.u32TaskDataSize;
    box.u16PacketCnt = static_cast<u_int16_t>(count);
    box.u8Priority = ePRIORITY_NORM;
    box.u8Mode = eBOX_REPLACE;
    box.u8Type = eBOX_FINITE;
    // The reassembly cache is swept only by its updates, which run after a
    // task is created or delivered: once it is full of tasks that will never
    // complete, nothing else would ever expire them. A refused task sweeps
    // it and tries once more.
    E_TASKTYPE created = queue->create(queue, box);
    if (created == e_FAIL) {
        queue->update(queue, 0);
        created = queue->create(queue, box);
    }
    if (created == e_FAIL) {
        // The peer has had its acknowledgement and will not send it again.
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG,
                              "[%s] e_FAIL == _cache_queue->create(_cache_queue, tb): task %d of %u bytes lost, packet %d\n",
                              kDataHandlerName, utag_id(session_id), desc.u32TaskDataSize, desc.tPktDesc.u16PacketID);
        return -1;
    }
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] p2 report id<%d>:nbytes:%d\n", kDataHandlerName,
                          desc.tPktDesc.u16PacketID, nbytes);
    {
        T_DataBlock packet = {};
        packet.UTAG.key = key;
        packet.u16DataSize = static_cast<u_int16_t>(nbytes);
        packet.bIsUpdateTimestamp = eTS_DEF;
        packet.u32ID = desc.tPktDesc.u16PacketID;
        packet.pu8Data = static_cast<const u_int8_t*>(buf);
        // The reassembly cache is used by this thread alone and serialises
        // its own operations; the lock is taken around the push only, to keep
        // the layer's lock order (receive queue, then reassembly cache).
        os_cs_guard lock(_p2_rx._g_cs_cache_queue);
        queue->push(queue, packet);
    }

    const data_attribute_t attribute = attribute_of(attr, desc.u32TaskDataSize);
    if (count > ORVEX_WORD_LOAD(_hal_p2_config.u16MaxCachePacketCntLimit)) {
        // Streaming: the whole run that is ready from the lowest undelivered
        // packet, chunk by chunk. A packet that fills a gap may release more
        // than one chunk, and no later arrival need come to take the rest.
        while (CopyData_RawData2CacheSwap(key) != 0)
            deliver_chunk(session_id, attribute);
        _p2_cache_swap.rx_size = 0;
        if (!reassembly_task_exists(key))
            note_delivered(key);
        return 0;
    }

    u_int64_t counted = key;
    unsigned int held = 0;
    queue->get(queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&counted), &held);
    if (held != count)
        return 0;
    while (CopyData_RawData2CacheSwap(key) != 0)
        deliver_chunk(session_id, attribute);
    _p2_cache_swap.rx_size = 0;
    if (!reassembly_task_exists(key))
        note_delivered(key);
    __cxx_utils_log_print(
        CXX_LOG_INFO, P2_HAL_TAG,
        "[%s] ********************************************************************recevice  data complete************\n",
        kDataHandlerName);
    return 0;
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
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] >>>>>>p2 taskid:<%d>-packid<%d>:nbytes:<%d>-u16PacketCnt<%d><<<<<<\n",
                          __func__, utag_id(session_id), desc.tPktDesc.u16PacketID, nbytes, count);
    if (count == 1) {
        deliver_one_packet_task(session_id, buf, nbytes, dwData);
        return 0;
    }
    // A count of 0 names no packet to reassemble: the payload is ignored.
    if (count == 0 || _p2_rx._cache_queue == nullptr)
        return 0;
    return reassemble_packet(session_id, buf, nbytes, desc, attr);
}
