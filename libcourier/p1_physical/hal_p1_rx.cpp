// The physical receive path: intake of received chunks into the receive
// cache, the receive thread that collects them into the swap buffer and
// lets the frame codec find the frames, and delivery of what it finds to the
// session layer.
#include <cstdlib>
#include <cstring>

#include "hal_p1_state.h"
#include "trace_fields.h"

using namespace hal_p1_state;

// What the receive cache may hold of chunks not yet parsed, all channels
// together (a kept tail, at most one frame, may come on top). Bytes that
// arrive faster than the receive thread parses them (a flood of garbage) are
// dropped above it instead of held: memory stays flat, and what a flood
// leaves is parsed in milliseconds. Normal traffic stays far below it: a
// peer sends a window of packets and waits, and 1 MiB handed over at once
// fits.
static const u_int32_t kRxQueueLimit = 4u << 20;

// The drop episode in progress: chunks dropped since the last one stored,
// and their bytes. Under _g_cs_rx_queue.
static u_int32_t _rx_dropped_chunks = 0;
static u_int64_t _rx_dropped_bytes = 0;

// Raised by every link reset, under _g_cs_rx_queue: a pass that collected
// before a reset keeps nothing of what it collected.
static u_int32_t _rx_link_epoch = 0;

// The unconsumed bytes of the receive cache, as the cache counts them: a
// push adds its bytes at once, a collection once its task is recounted.
static u_int32_t queued_bytes(T_QUEUE* queue)
{
    os_cs_guard lock(queue->_lockMutex);
    return queue->_used_bytes;
}

// Number given to the next received chunk; it wraps. Under _g_cs_rx_queue.
static u_int32_t _rx_index = 0;

// A kept-back tail longer than one frame holds settled stray bytes: the
// unfinished frame starts within the last kLongestFrame bytes, and every
// candidate before it was already found to be no frame. Those bytes go up
// now as stray bytes; otherwise a long run of them (unframed data with a
// start byte near the end of a pass) would fill the swap buffer and stop
// reception. Returns the size of the tail that stays.
static u_int32_t hand_up_settled_bytes(u_int8_t* buf, u_int32_t tail, unsigned channel)
{
    const u_int32_t settled = tail - kLongestFrame;
    p1_data_proxy_callback(utag_with_channel(0, channel), buf, settled, 0);
    std::memmove(buf, buf + settled, kLongestFrame);
    return kLongestFrame;
}

// The tail the last pass pushed back (an unfinished frame start with the
// bytes before it), and its task, and the link it came from. Receive thread
// only.
static u_int32_t _kept_tail_size = 0;
static u_int64_t _kept_tail_tag = 0;
static u_int32_t _kept_tail_epoch = 0;

// A kept tail is all a stale start has: no byte arrived for it within the
// receive time-out, so the start is given up. The bytes up to and including
// its first byte go up as stray bytes; the rest is parsed again, so the
// frames that its declared length covered are found. Returns the bytes left.
static u_int32_t give_up_frame_start(u_int8_t* buf, u_int32_t size, unsigned channel)
{
    const u_int32_t start = p1_packet_pending_start(buf, size);
    if (start >= size)
        return size;
    const u_int32_t stray = start + 1;
    p1_data_proxy_callback(utag_with_channel(0, channel), buf, stray, 0);
    std::memmove(buf, buf + stray, size - stray);
    return size - stray;
}

// One receive pass: collect at most one swap-full of the newest task, let
// the codec parse it, push an incomplete tail back. Returns true when the
// collection stopped at the capacity with packets left and the pass made
// progress: the caller runs the next pass at once instead of leaving those
// bytes for a later arrival. With `stale`, the pass runs after a receive
// time-out and works on the kept tail's task; when it collects that tail
// and nothing more, the tail's frame start is given up.
// What one receive pass collected from the receive cache into the swap.
struct rx_pass {
    u_int8_t* buf = nullptr;
    u_int32_t collected = 0;
    u_int32_t packets = 0;
    u_int64_t tag = 0;
    u_int32_t last_id = 0;
    bool full = false;  // the next chunk did not fit
    u_int32_t epoch = 0; // the link's, when collecting began
};

// Collects the newest task's chunks (the kept tail's task, for a stale pass)
// into the swap while they fit; under the receive-queue lock. False when
// there is nothing to collect into or the pass has nothing left to do.
static bool collect_chunks(bool stale, rx_pass* pass)
{
    os_cs_guard lock(_g_cs_rx_queue);
    if (_rx_queue == nullptr || _p1_swap.rx_buf == nullptr)
        return false;
    pass->epoch = _rx_link_epoch;
    if (_kept_tail_epoch != pass->epoch) {
        // The link was reset: its tail went with the cache's chunks.
        _kept_tail_size = 0;
        _kept_tail_tag = 0;
        _kept_tail_epoch = pass->epoch;
        if (stale)
            return false;
    }
    pass->buf = _p1_swap.rx_buf;
    const u_int32_t capacity = _p1_swap_capacity;
    _p1_swap_in_use = pass->buf;
    u_int64_t task = _kept_tail_tag;
    if (!stale)
        _rx_queue->get(_rx_queue, CMD_GETNEWESTUTAG, 0, reinterpret_cast<unsigned int*>(&task));
    for (;;) {
        T_TASKDATA_OUT out;
        if (_rx_queue->pop(_rx_queue, task, &out) != e_OK) {
            _rx_queue->update(_rx_queue, task);
            break;
        }
        const u_int32_t size = out.DB_Packet.u16DataSize;
        // A pass collects at most capacity - 1 bytes.
        if (pass->collected + size >= capacity) {
            pass->full = true;
            // The cache counts what was collected once it recounts.
            unsigned int held = 0;
            _rx_queue->get(_rx_queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&task), &held);
            break;
        }
        if (size != 0 && out.pu8Data != nullptr)
            std::memcpy(pass->buf + pass->collected, out.pu8Data, size);
        pass->collected += size;
        ++pass->packets;
        pass->tag = out.UTAG.key;
        pass->last_id = out.DB_Packet.u32ID;
        _rx_queue->tag(_rx_queue, out.UTAG.key, pass->last_id, eTAG_DELETE);
    }
    return true;
}

// Lets the frame codec find the frames in what the pass collected; returns
// the tail of a frame still incomplete. No lock while parsing: the codec
// calls the session layer, which takes its own locks; the buffer is this
// thread's until the pass ends.
static u_int32_t parse_collected(bool stale, const rx_pass& pass)
{
    if (pass.collected == 0)
        return 0;
    u_int32_t size = pass.collected;
    // Only the kept tail itself is stale: a byte that came in since belongs
    // to the start and keeps it.
    if (stale && pass.packets == 1 && pass.collected == _kept_tail_size && pass.tag == _kept_tail_tag)
        size = give_up_frame_start(pass.buf, size, utag_channel(pass.tag));
    _p1_swap.rx_size = static_cast<u_int16_t>(size);
    if (size != 0)
        p1_packet_rx_process(&_p1_interface, static_cast<int>(utag_channel(pass.tag)), pass.buf,
                             static_cast<u_int16_t>(size));
    u_int32_t tail = _p1_swap.rx_size;
    if (tail > kLongestFrame)
        tail = hand_up_settled_bytes(pass.buf, tail, utag_channel(pass.tag));
    return tail;
}

// Puts the tail back into the cache ahead of later chunks and releases the
// swap; under the receive-queue lock.
static void keep_tail(bool stale, const rx_pass& pass, u_int32_t tail)
{
    os_cs_guard lock(_g_cs_rx_queue);
    if (pass.epoch != _rx_link_epoch) {
        // Reset while this pass parsed: its tail belongs to the old link and
        // must not be joined with the new link's bytes.
        tail = 0;
        _kept_tail_size = 0;
        _kept_tail_tag = 0;
        _kept_tail_epoch = _rx_link_epoch;
    }
    if (pass.collected != 0 || stale) {
        _kept_tail_size = tail;
        _kept_tail_tag = tail != 0 ? pass.tag : 0;
    }
    if (tail != 0 && _rx_queue != nullptr) {
        // The tail keeps the last collected id, so it comes out again before
        // the bytes that complete it; it does not refresh the task's stamp.
        T_DataBlock db;
        db.UTAG.key = pass.tag;
        db.u16DataSize = static_cast<u_int16_t>(tail);
        db.bIsUpdateTimestamp = eTS_NOTUPDATE;
        db.u32ID = pass.last_id;
        db.pu8Data = pass.buf;
        _rx_queue->push(_rx_queue, db);
    }
    // Only the collected bytes were written; the rest of the swap is zero.
    std::memset(pass.buf, 0, pass.collected);
    _p1_swap.rx_size = 0;
    _p1_swap_in_use = nullptr;
    if (_p1_swap.rx_buf != pass.buf)
        std::free(pass.buf); // replaced while this pass ran
}

// One pass: collect, parse, keep the tail. True when the swap could not take
// every queued chunk and parsing made room, so another pass should follow.
static bool p1_receive_pass(bool stale = false)
{
    rx_pass pass;
    if (!collect_chunks(stale, &pass))
        return false;
    const u_int32_t tail = parse_collected(stale, pass);
    keep_tail(stale, pass, tail);
    return pass.full && pass.collected != 0 && tail < pass.collected;
}

void th_p1_rxloop(void*)
{
    while (!ORVEX_WORD_ACQUIRE(_P1_RX_EXIT_EN_)) {
        const u_int32_t timeout_sec = ORVEX_WORD_LOAD(_hal_p1_config.u8WaitRxTimeOutSec);
        const int waited = os_event_wait(g_hEvtRxSignal, timeout_sec * 1000u);
        if (ORVEX_WORD_ACQUIRE(_P1_RX_EXIT_EN_))
            break;
        if (waited == OS_WAIT_FAILED) {
            __cxx_utils_log_print(CXX_LOG_DEBUG, P1_HAL_TAG, "[%s] Wait for _p1_cond signal result = 0x%08X, %s", __func__,
                                  trace_wait_code(waited), "ERROR");
            os_sleep_ms(100); // a broken event must not turn this into a spin
            continue;
        }
        os_event_reset(g_hEvtRxSignal);
        if (waited == OS_WAIT_TIMEOUT) {
            // A time-out of 0 polls: a silence of no length stales nothing.
            if (_kept_tail_size != 0 && timeout_sec != 0)
                p1_receive_pass(true);
            // Makes the cache's data time-out effective on an idle link.
            if (_rx_queue != nullptr)
                _rx_queue->update(_rx_queue, 0);
            continue;
        }
        while (p1_receive_pass() && !ORVEX_WORD_ACQUIRE(_P1_RX_EXIT_EN_)) {
        }
    }
}

void p1_rx_reset_link()
{
    if (_g_cs_rx_queue == nullptr)
        return;
    // Under the lock that every push and collection holds: no chunk is half
    // stored or half collected. A pass parsing right now sees the new epoch
    // when it comes back, and drops its tail instead of pushing it.
    os_cs_guard lock(_g_cs_rx_queue);
    ++_rx_link_epoch;
    T_QUEUE* queue = _rx_queue;
    if (queue == nullptr)
        return;
    unsigned int tasks = 0;
    queue->update(queue, 0); // brings the count of tasks up to date
    queue->get(queue, CMD_GETTASKCNT, 0, &tasks);
    for (unsigned int i = 0; i < tasks; ++i)
        queue->del(queue, 0); // the first task
}

int p1_data_callback(const u_int64_t chan_id, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    (void)dwData;
    if (_rx_queue == nullptr)
        return E_ERROR;
    CxLogDumpBuffer(P1_HAL_TAG, __func__, buf, nbytes);
    u_int32_t dropped_chunks = 0;
    u_int64_t dropped_bytes = 0;
    {
        os_cs_guard lock(_g_cs_rx_queue);
        T_QUEUE* queue = _rx_queue;
        if (queue == nullptr)
            return E_ERROR;
        // Created under the lock, so a link reset cannot remove the task
        // between its creation and the push.
        if (queue->create(queue, cache_receive_task_box(chan_id)) == e_FAIL)
            return E_ERROR;
        const u_int32_t held = queued_bytes(queue);
        if (held > kRxQueueLimit || nbytes > kRxQueueLimit - held) {
            ++_rx_dropped_chunks;
            _rx_dropped_bytes += nbytes;
            return 0;
        }
        dropped_chunks = _rx_dropped_chunks;
        dropped_bytes = _rx_dropped_bytes;
        _rx_dropped_chunks = 0;
        _rx_dropped_bytes = 0;
        T_DataBlock db;
        db.UTAG.key = chan_id;
        db.u16DataSize = static_cast<u_int16_t>(nbytes);
        db.bIsUpdateTimestamp = eTS_DEF;
        db.u32ID = _rx_index;
        ++_rx_index;
        db.pu8Data = static_cast<const u_int8_t*>(buf);
        queue->push(queue, db);
    }
    // One line for a whole episode of drops, once the cache takes bytes again.
    if (dropped_chunks != 0)
        __cxx_utils_log_print(CXX_LOG_WARN, P1_HAL_TAG,
                              "[%s] receive cache full (limit %u bytes): dropped %llu bytes in %u chunks\n", __func__,
                              kRxQueueLimit, static_cast<unsigned long long>(dropped_bytes), dropped_chunks);
    if (p1_log_on(CXX_LOG_INFO))
        __cxx_utils_log_print(CXX_LOG_INFO, P1_HAL_TAG, "[%s] p1_data_callback channel:::%d\n", __func__,
                              static_cast<int>(utag_channel(chan_id)));
    os_event_set(g_hEvtRxSignal);
    return 0;
}

int p1_event_callback(const u_int64_t chan_id, const unsigned int wparam, const uintptr_t lparam, uintptr_t dwData)
{
    (void)chan_id;
    (void)wparam;
    (void)lparam;
    (void)dwData;
    return 0;
}

int p1_data_proxy_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    u_int8_t mac[6];
    utag_copy_mac(session_id, mac);
    __cxx_utils_log_print(CXX_LOG_INFO, P1_HAL_TAG,
                          "[%s] *********p1_session_data_proxy_callback MAC "
                          "[" TRACE_MAC_FMT "]taskid:[%d],channel:[%d],nbytes=%d*********\n",
                          __func__, TRACE_MAC_ARGS(mac),
                          static_cast<int>(utag_id(session_id)), static_cast<int>(utag_channel(session_id)),
                          static_cast<int>(nbytes));
    _output_lpfn_p1_data_1_app_cb(session_id, buf, nbytes, dwData);
    return 0;
}

int p1_event_proxy_callback(const u_int64_t session_id, const unsigned int wparam, const uintptr_t lparam,
                            uintptr_t dwData)
{
    (void)session_id;
    (void)lparam;
    (void)dwData;
    const unsigned tid = wparam & 0xFFFFu;
    __cxx_utils_log_print(CXX_LOG_INFO, P1_HAL_TAG, "[%s] \n p1_event_proxy_callback : CtrlFrameTID = %d(0x%02X)\n",
                          __func__, tid, tid);
    if (tid == eDF_TID_LOCAL_WARNNING) {
        __cxx_utils_log_print(CXX_LOG_DEBUG, P1_HAL_TAG,
                              "[%s] [-] Unlock data sending processor by <eDF_TID_LOCAL_WARNNING> frame.", __func__);
        os_event_set(g_hEvtSendReady);
    }
    return 0;
}

