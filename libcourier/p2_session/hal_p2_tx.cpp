// The session transmit engine: write, the transmit thread with its window,
// the event handler that consumes the peer's responses and answers its
// packets, and the window notices.
//
// Packet bytes in the transmit cache are released when the peer
// acknowledges them (on the receive thread) or when their task is removed
// (by any update or create). Every operation on the transmit cache that
// reads packet bytes or may release them therefore runs under the
// transmit-queue lock, and the transmit thread copies a packet out under it
// before the packet goes to the frame codec.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "hal_p1.h"
#include "hal_p2_rto.h"
#include "hal_p2_state.h"
#include "trace_fields.h"

using namespace hal_p2_state;

static const char* const kTxLoopName = "th_p2_txloop";
static const char* const kEventHandlerName = "session_event_proxy_callback";

// The bound of a waiting write.
static const u_int32_t kWriteWaitMs = 300000;

// The largest packet a 16-bit packet size allows; the transmit thread's copy
// of the packet being sent (used by that thread only).
static u_int8_t _tx_packet[0xFFFF];

// The tag of the last task a send cycle served, for its trace line.
static u_int64_t _last_tx_tag = 0;

// The task the transmit thread serves: the first of the cache, the only one
// whose packets are on the wire. Responses are matched to it, whatever local
// address each message was written from, and its drop time runs from when it
// was first served: a task queued behind a long transfer does not age while
// it waits. Under the transmit-queue lock.
static bool _served_valid = false;
static u_int64_t _served_tag = 0;
// Whether a response acknowledged a packet of the served task that was not
// yet acknowledged since its last send cycle began. A "ready" after a cycle
// without progress starts nothing: the next time-out pass resends.
static bool _served_progress = false;

// ---- fast recovery (session commands 11 and 12) ------------------------------
//
// Off by default: a device's firmware may rely on the designed timing. On, the
// transmit thread's time-out follows the round trip measured on this link's
// acknowledgements instead of the configured time-out (which stays its
// ceiling), and every send cycle ends with a window notice, the last window's
// too: the peer's "ready" then shows at once that the window's tail was lost,
// and the next cycle resends it a round trip later instead of a time-out.

static u_int32_t _tx_timeout_ms = 0; // shared word; 0: the seconds value stands
static bool _fast_recovery = false;  // shared word

// The rest under the transmit-queue lock.
static rto_estimator _rto;
static u_int32_t _tx_last_progress_ms = 0; // SYSClock of the served task's last progress
static u_int32_t _tx_cycle_end_ms = 0;     // SYSClock at the end of the last send cycle
// Per packet of the served task: when it was first sent, and how often.
static u_int32_t _tx_sent_at[0x10000];
static u_int8_t _tx_sent_times[0x10000];

static u_int32_t configured_timeout_ms()
{
    const u_int32_t ms = ORVEX_WORD_LOAD(_tx_timeout_ms);
    return ms != 0 ? ms : ORVEX_WORD_LOAD(_hal_p2_config.u16TxTimeOutIntervalSec) * 1000u;
}

static bool fast_recovery() { return ORVEX_WORD_LOAD(_fast_recovery); }

// The outcome of one waiting write, filled by the acknowledgement handler
// when the write's task completes. One completion event releases every
// waiting writer, and a dropped task leaves no trace in the cache, so each
// writer learns from its own record whether its message was delivered.
struct send_outcome {
    u_int64_t key = 0;
    bool delivered = false;
    bool settled = false; // delivered, or its task can no longer complete
    u_int32_t since = 0;  // _nothing_left_count when the writer began to wait
    send_outcome* next = nullptr;
};

// The records of the writers waiting now; under the transmit-queue lock.
static send_outcome* _waiting_sends = nullptr;

// How often the transmit thread has found nothing left to send; under the
// transmit-queue lock. The completion event is set after the lock is left,
// so a writer tells its own release from a late signal by this count.
static u_int32_t _nothing_left_count = 0;

// Whether the calling thread's last session write was delivered before it
// returned; answered by the session layer's get.
static thread_local int _p2_send_delivered = 0;

static void store_local_mac(u_int64_t tag)
{
    u_int8_t mac[6];
    utag_copy_mac(tag, mac);
    for (int i = 0; i < 6; ++i)
        ORVEX_WORD_STORE(_hal_p2_config.u8LocalMac[i], mac[i]);
}

static void set_task_state(u_int8_t state) { ORVEX_WORD_STORE(_hal_p2_config.s8TaskState, state); }

// The six address bytes of a tag, for TRACE_MAC_ARGS.
struct mac_bytes {
    explicit mac_bytes(u_int64_t tag) { utag_copy_mac(tag, b); }
    u_int8_t b[6];
};

// ---- write ------------------------------------------------------------------

// Packet i of a message of `nbytes` cut into packets of `size` bytes.
static unsigned packet_length(unsigned nbytes, unsigned size, unsigned i)
{
    const unsigned offset = i * size;
    return std::min(size, nbytes - offset);
}

// Sends the message on the caller's thread without session framing. The
// counters are as wide as the message length, so this path takes any
// message the session path takes.
static int write_skip_path(u_int64_t tag, const u_int8_t* bytes, unsigned nbytes, unsigned size,
                           const WriteParam_T& options)
{
    for (unsigned offset = 0; offset < nbytes;) {
        const unsigned length = std::min(size, nbytes - offset);
        TASK_DESC_T desc = {};
        std::memcpy(desc.u8DestMac, options.uDestMac, sizeof desc.u8DestMac);
        p1()->write(tag, bytes + offset, length, reinterpret_cast<unsigned int*>(&desc), options.bSkipP1Protocol);
        offset += length;
    }
    p1()->set(tag, CMD_P1_SET_FLOWCTRL, 0, 0);
    return E_OK;
}

// Under the transmit-queue lock.
static bool tx_task_exists(u_int64_t tag)
{
    u_int64_t key = tag;
    unsigned int held = 0;
    T_QUEUE* const queue = _p2_tx._tx_queue;
    return queue->get(queue, CMD_GETTASKNODECNT, reinterpret_cast<uintptr_t>(&key), &held) == e_OK;
}

// Under the transmit-queue lock: settles the open records of `key`, when its
// task completes or has gone without completing.
static void settle_waiting_sends(u_int64_t key, bool delivered)
{
    for (send_outcome* at = _waiting_sends; at != nullptr; at = at->next) {
        if (at->key == key && !at->settled) {
            at->delivered = delivered;
            at->settled = true;
        }
    }
}

static void unlink_waiting_send(send_outcome* record)
{
    for (send_outcome** at = &_waiting_sends; *at != nullptr; at = &(*at)->next) {
        if (*at == record) {
            *at = record->next;
            return;
        }
    }
}

// The name the write's trace lines carry.
static const char* const kWriteName = "hal_p2_write";

// Creates the message's task (or finds the queued one of its tag) and, for a
// waiting writer, registers its outcome record; under the transmit-queue
// lock. False when the message is refused.
static bool queue_task(u_int64_t tag, unsigned nbytes, unsigned packets, const WriteParam_T& options,
                       send_outcome* outcome)
{
    T_Box box = {};
    box.UTAG.key = tag;
    box.u32TotalDataSize = nbytes;
    box.u16PacketCnt = static_cast<u_int16_t>(packets);
    box.u8Priority = ePRIORITY_NORM;
    box.u8Mode = eBOX_REPLACE;
    box.u8Type = eBOX_FINITE;
    std::memcpy(box.uDestMac, options.uDestMac, 6);

    os_cs_guard lock(_p2_tx._g_cs_tx_queue);
    // Writers of this tag whose task has gone without completing can no
    // longer be delivered by the task about to be created.
    const bool queued = tx_task_exists(tag);
    // To the cache key 0 names whichever task comes first: a message of
    // tag 0 written behind another would join that one and never be sent.
    if (tag == 0 && queued) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] tag 0 refused while another message is queued\n",
                              kWriteName);
        return false;
    }
    if (!queued)
        settle_waiting_sends(tag, false);
    if (_p2_tx._tx_queue->create(_p2_tx._tx_queue, box) == e_FAIL)
        return false;
    // A new task under the tag last served has not been served yet.
    if (!queued && _served_valid && _served_tag == tag)
        _served_valid = false;
    // A message whose tag is already queued joins that task, and its own
    // packets are refused where the task holds their numbers: it is not
    // delivered as written. A new task of no packets is complete at once.
    outcome->settled = queued || packets == 0;
    outcome->delivered = !queued && packets == 0;
    if (options.bwait) {
        outcome->next = _waiting_sends;
        _waiting_sends = outcome;
    }
    return true;
}

// Pushes the message's packets into its task, each under the lock.
static void push_packets(u_int64_t tag, const u_int8_t* bytes, unsigned nbytes, unsigned size, unsigned packets)
{
    const unsigned id = utag_id(tag);
    for (unsigned i = 0; i < packets; ++i) {
        const unsigned length = packet_length(nbytes, size, i);
        if (p2_log_on(CXX_LOG_INFO))
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] >>>>>>taskid<%d>,packid<%d>,size<%d>,<<<<<<\n",
                                  kWriteName, id, i, length);
        T_DataBlock packet = {};
        packet.UTAG.key = tag;
        packet.u16DataSize = static_cast<u_int16_t>(length);
        // Unstamped, the task cannot time out before the transmit thread
        // first serves it.
        packet.bIsUpdateTimestamp = eTS_NOTUPDATE;
        packet.u32ID = i;
        packet.pu8Data = bytes + static_cast<size_t>(i) * size;
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        _p2_tx._tx_queue->push(_p2_tx._tx_queue, packet);
    }
    os_cs_guard lock(_p2_tx._g_cs_tx_queue);
    _p2_tx._tx_queue->update(_p2_tx._tx_queue, tag);
}

// Lists the queued packets in trace lines; nobody listening, nothing to list.
static void trace_queued_packets(u_int64_t tag, unsigned packets)
{
    if (!p2_log_on(CXX_LOG_INFO))
        return;
    for (unsigned i = 0; i < packets; ++i) {
        T_TASKDATA_OUT out;
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        if (_p2_tx._tx_queue->peek(_p2_tx._tx_queue, tag, static_cast<u_int16_t>(i), &out) == e_DATA_NULL)
            break;
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] >>>>>>queue taskid<%d>,packid<%d>,size<%d>,<<<<<<\n",
                              kWriteName, utag_id(out.UTAG.key), i, out.DB_Packet.u16DataSize);
    }
}

// Blocks until the transmit thread finds nothing left to send after this
// message was queued, the layer closes, or the bound passes; the writer's
// own record says whether its message was delivered.
static void wait_for_completion(send_outcome* outcome)
{
    const auto start = static_cast<u_int32_t>(SYSClock());
    u_int32_t left = kWriteWaitMs;
    int result;
    for (;;) {
        result = left != 0 ? os_event_wait(_p2_tx.g_hEvtSendSignal, left) : OS_WAIT_TIMEOUT;
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        if (result == OS_WAIT_SIGNALED && !ORVEX_WORD_ACQUIRE(_p2_stop._P2_TX_EXIT_EN_) &&
            _nothing_left_count == outcome->since) {
            // The signal of a cycle that found nothing before this message
            // was queued. Reset under the lock: a release still to come
            // counts itself first, and signals after.
            os_event_reset(_p2_tx.g_hEvtSendSignal);
            const u_int32_t passed = static_cast<u_int32_t>(SYSClock()) - start;
            left = passed < kWriteWaitMs ? kWriteWaitMs - passed : 0;
            continue;
        }
        unlink_waiting_send(outcome);
        _p2_send_delivered = outcome->delivered ? 1 : 0;
        break;
    }
    __cxx_utils_log_print(CXX_LOG_DEBUG, P2_HAL_TAG, "[%s] WaitFor _p2_snd_sem return 0x%08X, %s", kWriteName,
                          trace_wait_code(result), result == OS_WAIT_SIGNALED ? "signaled" : "time-out");
}

static int write_session_path(u_int64_t tag, const u_int8_t* bytes, unsigned nbytes, unsigned size,
                              unsigned packets, const WriteParam_T& options)
{
    store_local_mac(tag);
    send_outcome outcome;
    outcome.key = tag;
    if (!queue_task(tag, nbytes, packets, options, &outcome))
        return E_ERROR;
    push_packets(tag, bytes, nbytes, size, packets);
    trace_queued_packets(tag, packets);

    // A send cycle that found nothing to send before this point counted
    // itself before this record was taken, so its late signal cannot
    // complete this message.
    {
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        os_event_reset(_p2_tx.g_hEvtSendSignal);
        outcome.since = _nothing_left_count;
    }
    os_event_set(_p2_tx.g_hEvtTxSignal);
    if (options.bwait)
        wait_for_completion(&outcome);

    p1()->set(tag, CMD_P1_SET_FLOWCTRL, 0, 0);
    const mac_bytes mac(tag);
    __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] send OK<" TRACE_MAC_FMT "  taskid;%d,channel:%d>\n",
                          kWriteName, TRACE_MAC_ARGS(mac.b), utag_id(tag), utag_channel(tag));
    return ORVEX_WORD_LOAD(_hal_p2_config.s8TaskState);
}

// Counts a writer in for as long as it runs, unless the layer is closing.
class writer_scope {
public:
    writer_scope() : admitted_(true)
    {
        _p2_tx._p2_writers.fetch_add(1);
        if (ORVEX_WORD_ACQUIRE(_p2_stop._P2_TX_EXIT_EN_)) {
            _p2_tx._p2_writers.fetch_sub(1);
            admitted_ = false;
        }
    }
    ~writer_scope()
    {
        if (admitted_)
            _p2_tx._p2_writers.fetch_sub(1);
    }
    writer_scope(const writer_scope&) = delete;
    writer_scope& operator=(const writer_scope&) = delete;
    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};

int hal_p2_write(const u_int64_t task_id, const void* buf, unsigned int nbytes, unsigned int* dwData, int bSkipProtocol)
{
    if (dwData == nullptr)
        return E_ERROR;
    WriteParam_T options;
    std::memcpy(&options, dwData, sizeof options);
    unsigned first_word;
    std::memcpy(&first_word, dwData, sizeof first_word);
    __cxx_utils_log_print(CXX_LOG_VERBOSE, P2_HAL_TAG,
                          "[%s] TRACE : %s( task_id = %llu, buf = %p, nbytes = %u, *dwData = 0x%08X, bSkipProtocol = %d )",
                          __func__, __func__, static_cast<unsigned long long>(task_id), buf, nbytes, first_word,
                          bSkipProtocol);

    _p2_send_delivered = 0;
    writer_scope writer;
    if (!writer.admitted() || p1() == nullptr)
        return E_ERROR;

    // Refused before anything changes: the cache keeps no packet without
    // bytes, and the skip path would hand the null address down.
    if (buf == nullptr && nbytes != 0) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] no bytes at buf for nbytes = %u\n", __func__, nbytes);
        return E_ERROR;
    }
    // Read once: one message is cut with one size. It is never 0 (command 1
    // refuses 0 and options carry 0 for "keep").
    const unsigned size = options.u16PacketSize != 0 ? options.u16PacketSize
                                                     : ORVEX_WORD_LOAD(_hal_p2_config.u16PacketSize);
    const unsigned packets = nbytes / size + (nbytes % size != 0 ? 1 : 0);
    if (!options.bSkipP2Protocol) {
        // Frames number packets in 16 bits.
        if (packets > 0xFFFFu) {
            __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] %u packets of %u bytes cannot be numbered\n",
                                  __func__, packets, size);
            return E_ERROR;
        }
        if (_p2_tx._tx_queue == nullptr)
            return E_ERROR;
    }

    if (options.u16PacketSize != 0)
        ORVEX_WORD_STORE(_hal_p2_config.u16PacketSize, options.u16PacketSize);
    p1()->set(task_id, CMD_P1_SET_FLOWCTRL, 0, options.bEnableFlowControl);

    const auto* bytes = static_cast<const u_int8_t*>(buf);
    if (options.bSkipP2Protocol)
        return write_skip_path(task_id, bytes, nbytes, size, options);
    return write_session_path(task_id, bytes, nbytes, size, packets, options);
}

int hal_p2_last_send_delivered() { return _p2_send_delivered; }

// ---- the transmit thread ---------------------------------------------------------

// Under the transmit-queue lock: `first` is the first task. A task seen
// first here is stamped now, so its drop time runs from this moment.
static void note_served(const T_TASKDATA_OUT& first)
{
    const u_int64_t tag = first.UTAG.key;
    if (_served_valid && _served_tag == tag)
        return;
    _served_valid = true;
    _served_tag = tag;
    _served_progress = false;
    std::memset(_tx_sent_times, 0, first.TB_Info.u16PacketCnt);
    _tx_last_progress_ms = static_cast<u_int32_t>(SYSClock());
    _rto.progress();
    u_int64_t key = tag;
    _p2_tx._tx_queue->set(_p2_tx._tx_queue, CMD_SET_TIMECLOCK, 0, reinterpret_cast<unsigned int*>(&key));
}

// Under the transmit-queue lock; release_writers follows once it is left.
static void note_nothing_left()
{
    set_task_state(0);
    ++_nothing_left_count;
}

static void release_writers() { os_event_set(_p2_tx.g_hEvtSendSignal); }

// Under the transmit-queue lock, with fast recovery on: packet k goes out.
static void note_sent(unsigned k)
{
    if (_tx_sent_times[k] == 0)
        _tx_sent_at[k] = static_cast<u_int32_t>(SYSClock());
    if (_tx_sent_times[k] != 0xFF)
        ++_tx_sent_times[k];
}

static void note_cycle_end()
{
    os_cs_guard lock(_p2_tx._g_cs_tx_queue);
    _tx_cycle_end_ms = static_cast<u_int32_t>(SYSClock());
}

// Under the transmit-queue lock: fast recovery's time-out runs from the
// later of the last cycle's end and the last progress.
static u_int32_t timeout_start_ms()
{
    return static_cast<int32_t>(_tx_last_progress_ms - _tx_cycle_end_ms) > 0 ? _tx_last_progress_ms : _tx_cycle_end_ms;
}

// How long the transmit thread waits now. With fast recovery and a task on
// the wire, the time-out runs from the later of the last cycle's end and the
// last progress: acknowledgements that keep coming put it off.
static u_int32_t tx_wait_ms()
{
    const u_int32_t configured = configured_timeout_ms();
    if (!fast_recovery())
        return configured;
    os_cs_guard lock(_p2_tx._g_cs_tx_queue);
    if (!_served_valid || !_rto.measured())
        return configured;
    const u_int32_t timeout = _rto.timeout_ms(configured);
    const u_int32_t passed = static_cast<u_int32_t>(SYSClock()) - timeout_start_ms();
    return passed < timeout ? timeout - passed : 0;
}

// Fast recovery: whether a time-out that just ran out is still the one due,
// or progress since has put it off. An expiry that is due counts as one
// without progress, and doubles the next time-out.
static bool tx_timeout_due()
{
    if (!fast_recovery())
        return true;
    os_cs_guard lock(_p2_tx._g_cs_tx_queue);
    if (!_served_valid || !_rto.measured())
        return true;
    if (static_cast<u_int32_t>(SYSClock()) - timeout_start_ms() < _rto.timeout_ms(configured_timeout_ms()))
        return false;
    _rto.expired();
    return true;
}

// One send cycle: from the first unacknowledged packet of the first task on,
// at most u16TxWindowSize unacknowledged packets, then a window notice when
// more remain. Acknowledged packets below the first unacknowledged one are
// not visited, so a cycle costs the same whatever the message's length.
static void p2_send_cycle()
{
    const bool fast = fast_recovery();
    T_TASKDATA_OUT first;
    unsigned first_length = 0;
    bool nothing_left = false;
    {
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        if (_p2_tx._tx_queue->pop(_p2_tx._tx_queue, 0, &first) == e_DATA_NULL) {
            const mac_bytes mac(_last_tx_tag);
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                                  "[%s] \n<th_p2_txloop>queue [" TRACE_MAC_FMT "]taskid:%d((((No Data Quit))))\n", kTxLoopName,
                                  TRACE_MAC_ARGS(mac.b), utag_id(_last_tx_tag));
            note_nothing_left();
            _p2_tx._tx_queue->update(_p2_tx._tx_queue, 0);
            _served_valid = false;
            nothing_left = true;
        } else {
            note_served(first);
            _served_progress = false;
            // The popped packet is the first unacknowledged one: copied here, it
            // needs no second look-up, which would search the task from its head.
            first_length = first.DB_Packet.u16DataSize;
            if (first_length != 0)
                std::memcpy(_tx_packet, first.pu8Data, first_length);
            if (fast)
                note_sent(first.DB_Packet.u32ID);
        }
    }
    if (nothing_left) {
        // Outside the lock: the released writers take it at once.
        release_writers();
        return;
    }
    const u_int64_t session = first.UTAG.key;
    _last_tx_tag = session;
    const unsigned count = first.TB_Info.u16PacketCnt;
    const unsigned window_size = ORVEX_WORD_LOAD(_hal_p2_config.u16TxWindowSize);

    TASK_DESC_T desc = {};
    desc.tPktDesc.u16PacketCnt = static_cast<u_int16_t>(count);
    desc.tPktDesc.u16TaskID = static_cast<u_int16_t>(utag_id(session));
    desc.u32TaskDataSize = first.TB_Info.u32TotalDataSize;
    std::memcpy(desc.u8DestMac, first.TB_Info.uDestMac, sizeof desc.u8DestMac);

    unsigned window = 0;
    for (unsigned k = first.DB_Packet.u32ID; k < count; ++k) {
        if (ORVEX_WORD_LOAD(_hal_p2_config.u8DevicconnectState) == 0) {
            set_task_state(2);
            return;
        }
        unsigned length = first_length;
        if (k == first.DB_Packet.u32ID) {
            ++window;
        } else {
            os_cs_guard lock(_p2_tx._g_cs_tx_queue);
            T_TASKDATA_OUT out;
            if (_p2_tx._tx_queue->peek(_p2_tx._tx_queue, session, static_cast<u_int16_t>(k), &out) != e_OK)
                return;
            if (out.DB_Packet.u8State != e_DATA_UNUSED)
                continue; // acknowledged
            if (++window <= window_size) {
                length = out.DB_Packet.u16DataSize;
                if (length != 0)
                    std::memcpy(_tx_packet, out.pu8Data, length);
                if (fast)
                    note_sent(k);
            }
        }
        desc.tPktDesc.u16PacketID = static_cast<u_int16_t>(k);
        if (window > window_size) {
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] !!!! Notify_Recv_OnePartSndComplete !!!!", kTxLoopName);
            Notify_Recv_OnePartSndCompleteEx(session, &desc);
            if (fast)
                note_cycle_end();
            return;
        }
        if (p2_log_on(CXX_LOG_INFO)) {
            const mac_bytes mac(session);
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                                  "[%s] \ntime:%d<th_p2_txloop>task send [" TRACE_MAC_FMT "]id:%d-packID:%d,packCNT:%d\n",
                                  kTxLoopName, SYSClock(), TRACE_MAC_ARGS(mac.b),
                                  utag_id(session), k, count);
        }
        p2_packet_send_dataframe(&_p2_interface, session, _tx_packet, static_cast<u_int16_t>(length),
                                 reinterpret_cast<const unsigned int*>(&desc));
    }
    // Fast recovery: the last window gets its notice too.
    if (window > 0 && fast) {
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] !!!! Notify_Recv_OnePartSndComplete !!!!", kTxLoopName);
        Notify_Recv_OnePartSndCompleteEx(session, &desc);
    }
    if (fast)
        note_cycle_end();
}

void th_p2_txloop(void* dwData)
{
    (void)dwData;
    while (!ORVEX_WORD_ACQUIRE(_p2_stop._P2_TX_EXIT_EN_)) {
        const u_int32_t wait_ms = tx_wait_ms();
        const int result = os_event_wait(_p2_tx.g_hEvtTxSignal, wait_ms);
        os_event_reset(_p2_tx.g_hEvtTxSignal);
        if (ORVEX_WORD_ACQUIRE(_p2_stop._P2_TX_EXIT_EN_))
            break;
        if (result == OS_WAIT_FAILED) {
            __cxx_utils_log_print(CXX_LOG_DEBUG, P2_HAL_TAG, "[%s] Wait for _p2_tx_cond signal result = 0x%08X, %s",
                                  kTxLoopName, trace_wait_code(result), "ERROR");
            continue;
        }
        if (result == OS_WAIT_TIMEOUT && !tx_timeout_due())
            continue;
        if (result == OS_WAIT_TIMEOUT) {
            // Re-evaluates the first task: complete and timed-out tasks go.
            bool empty;
            {
                os_cs_guard lock(_p2_tx._g_cs_tx_queue);
                T_TASKDATA_OUT out;
                empty = _p2_tx._tx_queue->pop(_p2_tx._tx_queue, 0, &out) == e_DATA_NULL;
                if (!empty)
                    note_served(out);
                _p2_tx._tx_queue->update(_p2_tx._tx_queue, 0);
                // A dropped task's waiting writers learn it from their records.
                if (_served_valid && !tx_task_exists(_served_tag))
                    _served_valid = false;
                if (empty)
                    note_nothing_left();
            }
            if (empty) {
                release_writers();
                continue;
            }
            if (ORVEX_WORD_LOAD(_hal_p2_config.u8DevicconnectState) == 0) {
                set_task_state(2);
                continue;
            }
        }
        p2_send_cycle();
    }
}

// ---- the event handler ------------------------------------------------------------

// The transmit key of a response: the served task, when the response names
// its task number on its channel. Only the served task has packets on the
// wire; a response naming another task answers one that has gone.
static bool response_key(u_int64_t session_id, const PACKET_DESC& desc, u_int64_t* key)
{
    if (!_served_valid)
        return false;
    if (utag_id(_served_tag) != (desc.u16TaskID & UTAG_ID_MASK) ||
        utag_channel(_served_tag) != utag_channel(session_id))
        return false;
    *key = _served_tag;
    return true;
}

static void on_packet_received(u_int64_t session_id, const PACKET_DESC& desc)
{
    bool complete = false;
    bool last = false;
    u_int64_t key = 0;
    T_QUEUE* const queue = _p2_tx._tx_queue;
    {
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        if (!response_key(session_id, desc, &key))
            return;
        // A response that acknowledges nothing new (a repeat, or a packet
        // the task does not hold) changes nothing: it neither keeps the task
        // alive nor starts a resend.
        T_TASKDATA_OUT acknowledged;
        if (queue->peek(queue, key, desc.u16PacketID, &acknowledged) != e_OK ||
            acknowledged.DB_Packet.u8State != e_DATA_UNUSED)
            return;
        queue->tag(queue, key, desc.u16PacketID, eTAG_REMOVE);
        queue->set(queue, CMD_SET_TIMECLOCK, 0, reinterpret_cast<unsigned int*>(&key));
        _served_progress = true;
        if (fast_recovery()) {
            const auto now = static_cast<u_int32_t>(SYSClock());
            if (_tx_sent_times[desc.u16PacketID] == 1)
                _rto.sample(now - _tx_sent_at[desc.u16PacketID]);
            _rto.progress();
            _tx_last_progress_ms = now;
        }
        // The completeness test walks every packet of the task; a task that
        // still has an unacknowledged packet (found in one step from the
        // cache's pop cursor) is not complete, so the walk is only made
        // when it can succeed.
        T_TASKDATA_OUT unacknowledged;
        complete = queue->pop(queue, key, &unacknowledged) == e_DATA_NULL &&
                   queue->get(queue, CMD_CHECKCOMPLETE, 0, reinterpret_cast<unsigned int*>(&key)) == e_OK;
        last = !complete && desc.u16PacketID == desc.u16PacketCnt - 1;
        // The pop named the task itself (key 0 stands for the first one).
        if (complete) {
            settle_waiting_sends(unacknowledged.UTAG.key, true);
            _served_valid = false;
        }
        if (complete || last)
            queue->update(queue, key);
    }
    if (p2_log_on(CXX_LOG_INFO)) {
        const mac_bytes mac(key);
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                              "[%s] \ntime:%d<E_DATA_RESPONE>[" TRACE_MAC_FMT "]id:%d-channel=%d, packID:%d,packCNT:%d\n",
                              kEventHandlerName, SYSClock(), TRACE_MAC_ARGS(mac.b),
                              utag_id(key), utag_channel(key), desc.u16PacketID, desc.u16PacketCnt);
    }
    if (complete)
        __cxx_utils_log_print(
            CXX_LOG_INFO, P2_HAL_TAG,
            "[%s] ********************************************************************check task complete************\n",
            kEventHandlerName);
    // Completion lets the next task go; the last index resends at once
    // whatever is still unacknowledged.
    if (complete || last)
        os_event_set(_p2_tx.g_hEvtTxSignal);
}

// The peer is ready for the next window. Its "ready" names no task (the
// notice it answers carries none): it answers the served one. Only a cycle
// that made progress earns an immediate next one; the task's drop time is
// not put off either.
static void on_peer_ready(const PACKET_DESC& desc)
{
    u_int64_t key = 0;
    {
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        if (!_served_valid || !_served_progress)
            return;
        key = _served_tag;
        _p2_tx._tx_queue->set(_p2_tx._tx_queue, CMD_SET_TIMECLOCK, 0, reinterpret_cast<unsigned int*>(&key));
    }
    if (p2_log_on(CXX_LOG_INFO)) {
        const mac_bytes mac(key);
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                              "[%s] \ntime:%d<E_RECV_READY>[" TRACE_MAC_FMT "]id:%d- packID:%d,packCNT:%d\n",
                              kEventHandlerName, SYSClock(), TRACE_MAC_ARGS(mac.b),
                              utag_id(key), desc.u16PacketID, desc.u16PacketCnt);
    }
    os_event_set(_p2_tx.g_hEvtTxSignal);
}

static void on_response(u_int64_t session_id, const PACKET_RESPONE_T& response, const PACKET_DESC& desc)
{
    switch (response.u8Status) {
    case E_REMOTE_RECV_SUCCESS:
        on_packet_received(session_id, desc);
        break;
    case E_REMOTE_RECV_READY:
        on_peer_ready(desc);
        break;
    case E_REMOTE_SEND_COMPLETE:
        if (p2_log_on(CXX_LOG_INFO)) {
            const mac_bytes mac(session_id);
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                                  "[%s] \ntime:%d<E_REMOTE_SEND_COMPLETE>[" TRACE_MAC_FMT "]id:%d- packID:%d,packCNT:%d\n",
                                  kEventHandlerName, SYSClock(), TRACE_MAC_ARGS(mac.b),
                                  utag_id(session_id), desc.u16PacketID, desc.u16PacketCnt);
        }
        Notify_SendNextPartData(session_id);
        break;
    default:
        break;
    }
}

// Sends the peer named by `session_id` a response frame for `desc`.
static void answer_peer(u_int64_t session_id, u_int8_t frame_type, const PACKET_RESPONE_T& response,
                        const PACKET_DESC& desc)
{
    TASK_DESC_T pack = {};
    pack.tPktDesc = desc;
    utag_copy_mac(session_id, pack.u8DestMac);
    UFrame_DD record;
    record.PacketRespone = response;
    p2_packet_send_ctrlframe(&_p2_interface, session_id, frame_type, E_RESPONE, &record, &pack);
}

int session_event_proxy_callback(const u_int64_t session_id, const unsigned int wparam, const uintptr_t lparam,
                                 uintptr_t dwData)
{
    if (lparam == 0 || dwData == 0)
        return 0;
    // Both records may sit at any address inside a receive buffer.
    PACKET_RESPONE_T response;
    std::memcpy(&response, reinterpret_cast<const void*>(lparam), sizeof response);
    PACKET_DESC desc;
    std::memcpy(&desc, reinterpret_cast<const void*>(dwData), sizeof desc);

    switch (wparam & 0xFFFFu) {
    case E_RESPONE:
        if (_p2_tx._tx_queue != nullptr)
            on_response(session_id, response, desc);
        break;
    case E_RX_RECV_SUCCESS:
    case E_RX_RECV_FAIL:
    case E_RX_STANDBY:
        if (p2_log_on(CXX_LOG_INFO)) {
            const mac_bytes mac(session_id);
            __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                                  "[%s] \ntime:%d<P2-SEND-CTRL>[" TRACE_MAC_FMT "]id:%d- packID:%d,packCNT:%d\n",
                                  __func__, SYSClock(), TRACE_MAC_ARGS(mac.b),
                                  utag_id(session_id), desc.u16PacketID, desc.u16PacketCnt);
        }
        answer_peer(session_id, eFrameType_Respone, response, desc);
        break;
    case E_TX_STANDBY:
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG, "[%s] >>>>>P2-SEND-CTRL<<<taskid:<%d>,pack-id<%d>,pack-cnt<%d>\n",
                              __func__, desc.u16TaskID, desc.u16PacketID, desc.u16PacketCnt);
        answer_peer(session_id, eFrameType_Ctrl, response, desc);
        break;
    default:
        break;
    }
    return 0;
}

// ---- window notices -----------------------------------------------------------

int Notify_Recv_OnePartSndCompleteEx(u_int64_t Session, const TASK_DESC_T* pTaskDesc)
{
    if (pTaskDesc == nullptr)
        return 0;
    u_int8_t mac[6];
    utag_copy_mac(Session, mac);
    const PACKET_RESPONE_T response = {E_REMOTE_SEND_COMPLETE, 0, mac[5], pTaskDesc->u8DestMac[5]};
    // The descriptor carries this side's address, byte for byte.
    PACKET_DESC desc;
    desc.u16PacketID = static_cast<u_int16_t>(mac[0] | (mac[1] << 8));
    desc.u16PacketCnt = static_cast<u_int16_t>(mac[2] | (mac[3] << 8));
    desc.u16TaskID = static_cast<u_int16_t>(mac[4] | (mac[5] << 8));
    const u_int64_t peer = (Session & ~UTAG_MAC_MASK) | utag_make(pTaskDesc->u8DestMac, 0, 0);
    return session_event_proxy_callback(peer, E_TX_STANDBY, reinterpret_cast<uintptr_t>(&response),
                                        reinterpret_cast<uintptr_t>(&desc));
}

int Notify_Recv_OnePartSndComplete(u_int64_t Session)
{
    const PACKET_RESPONE_T response = {E_REMOTE_SEND_COMPLETE, 0, 0, 0};
    const PACKET_DESC desc = {0, 0, 0};
    return session_event_proxy_callback(Session, E_TX_STANDBY, reinterpret_cast<uintptr_t>(&response),
                                        reinterpret_cast<uintptr_t>(&desc));
}

int Notify_SendNextPartData(u_int64_t Session)
{
    const PACKET_RESPONE_T response = {E_REMOTE_RECV_READY, 0, 0, 0};
    const PACKET_DESC desc = {0, 0, 0};
    return session_event_proxy_callback(Session, E_RX_STANDBY, reinterpret_cast<uintptr_t>(&response),
                                        reinterpret_cast<uintptr_t>(&desc));
}

// ---- link reset -----------------------------------------------------------------

void hal_p2_tx_reset_link()
{
    if (_p2_tx._tx_queue == nullptr)
        return;
    T_QUEUE* const queue = _p2_tx._tx_queue;
    {
        os_cs_guard lock(_p2_tx._g_cs_tx_queue);
        // Nothing queued for the old link can be delivered any more.
        for (send_outcome* at = _waiting_sends; at != nullptr; at = at->next) {
            if (!at->settled) {
                at->delivered = false;
                at->settled = true;
            }
        }
        unsigned int count = 0;
        queue->get(queue, CMD_GETTASKCNT, 0, &count);
        std::unique_ptr<u_int64_t[]> tags(count != 0 ? new (std::nothrow) u_int64_t[count] : nullptr);
        if (tags != nullptr &&
            queue->get(queue, CMD_GETUTAGLIST, 0, reinterpret_cast<unsigned int*>(tags.get())) == e_OK) {
            for (unsigned int i = 0; i < count; ++i)
                queue->del(queue, tags[i]);
        }
        queue->update(queue, 0);
        _served_valid = false;
        _rto = rto_estimator(); // the new link's round trip is not known yet
        note_nothing_left();
    }
    release_writers();
    __cxx_utils_log_print(CXX_LOG_WARN, P2_HAL_TAG, "[%s] link reset: every queued message dropped\n", __func__);
}

int hal_p2_tx_set_timeout_ms(unsigned int ms)
{
    if (ms > 0xFFFFu)
        return E_ERROR;
    ORVEX_WORD_STORE(_tx_timeout_ms, ms);
    if (_p2_tx.g_hEvtTxSignal != nullptr)
        os_event_set(_p2_tx.g_hEvtTxSignal); // the wait under way takes the new value
    return E_OK;
}

int hal_p2_tx_set_fast_recovery(unsigned int on)
{
    if (on > 1)
        return E_ERROR;
    ORVEX_WORD_STORE(_fast_recovery, on != 0);
    return E_OK;
}
