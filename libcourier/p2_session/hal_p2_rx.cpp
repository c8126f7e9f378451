// The session receive engine: the intake of the chunks the physical layer
// hands up, the receive thread that parses each peer's byte stream, and the
// data handler that reassembles multi-packet tasks and delivers to the host.
#include <cstdlib>
#include <cstring>

#include "hal_p1.h"
#include "hal_p2_state.h"

using namespace hal_p2_state;

static const char* const kRxLoopName = "th_p2_rxloop";
static const char* const kDataHandlerName = "session_data_proxy_callback";

// A swap never holds more than this: one less than its buffer.
static const u_int32_t kSwapLimit = P2_SWAP_SIZE - 1;

namespace hal_p2_state {
p2_swap_t _p2_rx_swap;
}

// The delivery swap: the chunk being handed to the host.
static p2_swap_t _p2_cache_swap;

// The tags of the receive cache's tasks, listed once per cycle (receive
// thread only). Grown as needed, never shrunk.
static u_int64_t* _rx_tags = nullptr;
static size_t _rx_tags_capacity = 0;

// ---- intake -----------------------------------------------------------------------

int input_data_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    (void)dwData;
    // Number of the next received chunk; wraps. Kept under the receive-queue lock.
    static u_int32_t index = 0;
    if (_rx_queue == nullptr)
        return -1;

    const T_Box box = cache_receive_task_box(session_id);
    E_TASKTYPE created;
    {
        // Under the lock, so the receive thread's listing of the tasks
        // cannot be overtaken by a new one.
        os_cs_guard lock(_g_cs_rx_queue);
        created = _rx_queue->create(_rx_queue, box);
    }
    if (created == e_FAIL) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] e_FAIL == _rx_queue->create(_rx_queue, tb)", __func__);
        return -1;
    }
    CxLogDumpBuffer(P2_HAL_TAG, "input_data_callback", buf, nbytes);

    u_int32_t next;
    {
        os_cs_guard lock(_g_cs_rx_queue);
        // A chunk larger than a swap can hold would never be taken from the
        // queue: it is queued in pieces a swap can hold, in order.
        const auto* bytes = static_cast<const u_int8_t*>(buf);
        u_int32_t offset = 0;
        do {
            const u_int32_t piece = nbytes - offset < kSwapLimit ? nbytes - offset : kSwapLimit;
            T_DataBlock chunk = {};
            chunk.UTAG.key = session_id;
            chunk.u16DataSize = static_cast<u_int16_t>(piece);
            chunk.bIsUpdateTimestamp = eTS_DEF;
            chunk.u32ID = index++;
            chunk.pu8Data = bytes != nullptr ? bytes + offset : nullptr;
            _rx_queue->push(_rx_queue, chunk);
            offset += piece;
        } while (offset < nbytes);
        next = index;
    }
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] \n p1 upload packet size:id:%d,%d\n", __func__, next, nbytes);
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ++++ SetEvent( g_hEvtRxSignal ) ++++", __func__);
    os_event_set(g_hEvtRxSignal);
    return 0;
}

int input_event_callback(const u_int64_t session_id, const unsigned int wparam, const uintptr_t lparam, uintptr_t dwData)
{
    return _output_lpfn_p2_event_2_app_cb.load(std::memory_order_relaxed)(session_id, wparam, lparam, dwData);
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
        if (_rx_queue->pop(_rx_queue, session, &chunk) == e_DATA_NULL) {
            *pContinue = 0;
            _rx_queue->update(_rx_queue, session);
            return copied;
        }
        const u_int32_t size = chunk.DB_Packet.u16DataSize;
        if (_p2_rx_swap.rx_size + copied + size > kSwapLimit)
            return copied;
        if (size != 0)
            std::memcpy(_p2_rx_swap.rx_buf + _p2_rx_swap.rx_size + copied, chunk.pu8Data, size);
        *pu32oldindex = chunk.DB_Packet.u32ID;
        _rx_queue->tag(_rx_queue, session, chunk.DB_Packet.u32ID, eTAG_DELETE);
        copied += size;
    }
}

// The drain loop for one receive task: its queued chunks are parsed as one
// stream; bytes of a frame still incomplete go back into the task, ahead of
// later arrivals.
static void p2_drain_task(u_int64_t session)
{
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
        p2_packet_recv_process(&_p2_interface, session, _p2_rx_swap.rx_buf, _p2_rx_swap.rx_size);
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] ====2====u32OldSwapSize:%d===========\n", kRxLoopName,
                              _p2_rx_swap.rx_size);

        const u_int32_t packet_size = ORVEX_WORD_LOAD(_hal_p2_config.u16PacketSize);
        // No progress: bytes that cannot begin a complete frame. They are
        // discarded above twice the packet size, and also when the swap
        // could not take the next chunk, since the same bytes would come
        // back, unparsed, for ever.
        if (_p2_rx_swap.rx_size == before && (before > 2 * packet_size || more)) {
            _p2_rx_swap.rx_size = 0;
        } else if (_p2_rx_swap.rx_size != 0) {
            T_DataBlock rest = {};
            rest.UTAG.key = session;
            rest.u16DataSize = _p2_rx_swap.rx_size;
            rest.bIsUpdateTimestamp = eTS_NOTUPDATE;
            rest.u32ID = last;
            rest.pu8Data = _p2_rx_swap.rx_buf;
            _rx_queue->push(_rx_queue, rest);
            _rx_queue->update(_rx_queue, session);
            _p2_rx_swap.rx_size = 0;
        }
    } while (more);
}

// Lists the tags of the receive cache's tasks into _rx_tags; returns how
// many, or 0 when the list cannot be had. Slots the cache leaves unwritten
// hold `filler`.
static size_t list_rx_tasks(u_int64_t filler)
{
    unsigned int count = 0;
    _rx_queue->get(_rx_queue, CMD_GETTASKCNT, 0, &count);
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
    if (_rx_queue->get(_rx_queue, CMD_GETUTAGLIST, 0, reinterpret_cast<unsigned int*>(_rx_tags)) != e_OK)
        return 0;
    return count;
}

// One receive cycle: the newest task first, then every other task, so that
// bytes of one peer never wait behind another peer's arrivals.
static void p2_receive_cycle()
{
    os_cs_guard lock(_g_cs_rx_queue);
    u_int64_t newest = 0;
    if (_rx_queue->get(_rx_queue, CMD_GETNEWESTUTAG, 0, reinterpret_cast<unsigned int*>(&newest)) != e_OK)
        return;
    p2_drain_task(newest);
    // Creation of tasks happens under this lock: the count stays valid.
    const size_t tasks = list_rx_tasks(newest);
    for (size_t i = 0; i < tasks; ++i) {
        if (_rx_tags[i] != newest)
            p2_drain_task(_rx_tags[i]);
    }
}

void th_p2_rxloop(void* dwData)
{
    (void)dwData;
    while (!_P2_RX_EXIT_EN_.load()) {
        const u_int32_t wait_ms = ORVEX_WORD_LOAD(_hal_p2_config.u16RxTimeOutIntervalSec) * 1000u;
        const int result = os_event_wait(g_hEvtRxSignal, wait_ms);
        // Reset before the drain: a chunk pushed during it either is taken
        // by it or sets the event again for the next cycle.
        os_event_reset(g_hEvtRxSignal);
        if (_P2_RX_EXIT_EN_.load())
            break;
        if (result == OS_WAIT_FAILED)
            continue;
        if (result == OS_WAIT_TIMEOUT)
            _rx_queue->update(_rx_queue, 0); // sweeps out idle receive tasks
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
        if (_cache_queue->peek(_cache_queue, Session, static_cast<u_int16_t>(i), &packet) != e_OK)
            break;
        ++i;
        if (packet.DB_Packet.u8State == e_DATA_USED)
            continue;
        const u_int32_t size = packet.DB_Packet.u16DataSize;
        if (_p2_cache_swap.rx_size + copied + size > kSwapLimit)
            break;
        if (size != 0)
            std::memcpy(_p2_cache_swap.rx_buf + _p2_cache_swap.rx_size + copied, packet.pu8Data, size);
        _cache_queue->tag(_cache_queue, Session, packet.DB_Packet.u32ID, eTAG_REMOVE);
        copied += size;
    }
    _cache_queue->update(_cache_queue, Session);
    _p2_cache_swap.rx_size = static_cast<u_int16_t>(_p2_cache_swap.rx_size + copied);
    return copied;
}

// Hands the delivery swap to the host and empties it.
static void deliver_chunk(u_int64_t session_id, const data_attribute_t& attribute)
{
    CxLogDumpBuffer(P2_HAL_TAG, kDataHandlerName, _p2_cache_swap.rx_buf, _p2_cache_swap.rx_size);
    _output_lpfn_p2_data_2_app_cb.load(std::memory_order_relaxed)(session_id, _p2_cache_swap.rx_buf,
                                                                   _p2_cache_swap.rx_size,
                                                                   reinterpret_cast<uintptr_t>(&attribute));
    _p2_cache_swap.rx_size = 0;
}

int session_data_proxy_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    if (p1() == nullptr)
        return 0; // not registered: no channel to ask, no host to deliver to
    const lpfn_data_cb_t host = _output_lpfn_p2_data_2_app_cb.load(std::memory_order_relaxed);
    const auto attr = static_cast<unsigned>(p1()->get(session_id, CMD_CHANNEL_GET_PROTOCOL_ATTR, 0, 0));

    if (dwData == 0) {
        // Stray bytes reach the host only on a channel with raw reception.
        if ((attr & E_RX_PURE) != 0) {
            const data_attribute_t attribute = attribute_of(attr, 0);
            CxLogDumpBuffer(P2_HAL_TAG, __func__, buf, nbytes);
            host(session_id, buf, nbytes, reinterpret_cast<uintptr_t>(&attribute));
        }
        return 0;
    }

    TASK_DESC_T desc;
    std::memcpy(&desc, reinterpret_cast<const void*>(dwData), sizeof desc);
    const unsigned count = desc.tPktDesc.u16PacketCnt;
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] >>>>>>p2 taskid:<%d>-packid<%d>:nbytes:<%d>-u16PacketCnt<%d><<<<<<\n",
                          __func__, utag_id(session_id), desc.tPktDesc.u16PacketID, nbytes, count);

    if (count == 1) {
        CxLogDumpBuffer(P2_HAL_TAG, __func__, buf, nbytes);
        host(session_id, buf, nbytes, dwData);
        return 0;
    }
    if (count == 0 || _cache_queue == nullptr)
        return 0;

    T_Box box = {};
    box.UTAG.key = session_id;
    box.u32TotalDataSize = desc.u32TaskDataSize;
    box.u16PacketCnt = static_cast<u_int16_t>(count);
    box.u8Priority = ePRIORITY_NORM;
    box.u8Mode = eBOX_REPLACE;
    box.u8Type = eBOX_FINITE;
    if (_cache_queue->create(_cache_queue, box) == e_FAIL) {
        // The peer has had its acknowledgement and will not send it again.
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG,
                              "[%s] e_FAIL == _cache_queue->create(_cache_queue, tb): task %d of %u bytes lost, packet %d\n",
                              __func__, utag_id(session_id), desc.u32TaskDataSize, desc.tPktDesc.u16PacketID);
        return -1;
    }
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] p2 report id<%d>:nbytes:%d\n", __func__,
                          desc.tPktDesc.u16PacketID, nbytes);
    {
        T_DataBlock packet = {};
        packet.UTAG.key = session_id;
        packet.u16DataSize = static_cast<u_int16_t>(nbytes);
        packet.bIsUpdateTimestamp = eTS_DEF;
        packet.u32ID = desc.tPktDesc.u16PacketID;
        packet.pu8Data = static_cast<const u_int8_t*>(buf);
        // The reassembly cache is used by this thread alone and serialises
        // its own operations; the lock is taken around the push only, to keep
        // the layer's lock order (receive queue, then reassembly cache).
        os_cs_guard lock(_g_cs_cache_queue);
        _cache_queue->push(_cache_queue, packet);
    }

    const data_attribute_t attribute = attribute_of(attr, desc.u32TaskDataSize);
    if (count > ORVEX_WORD_LOAD(_hal_p2_config.u16MaxCachePacketCntLimit)) {
        // Streaming: the whole run that is ready from the lowest undelivered
        // packet, chunk by chunk. A packet that fills a gap may release more
        // than one chunk, and no later arrival need come to take the rest.
        while (CopyData_RawData2CacheSwap(session_id) != 0)
            deliver_chunk(session_id, attribute);
        _p2_cache_swap.rx_size = 0;
        return 0;
    }

    u_int64_t key = session_id;
    unsigned int held = 0;
    _cache_queue->get(_cache_queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&key), &held);
    if (held != count)
        return 0;
    while (CopyData_RawData2CacheSwap(session_id) != 0)
        deliver_chunk(session_id, attribute);
    _p2_cache_swap.rx_size = 0;
    __cxx_utils_log_print(
        CXX_LOG_INFO, P2_HAL_TAG,
        "[%s] ********************************************************************recevice  data complete************\n",
        __func__);
    return 0;
}
