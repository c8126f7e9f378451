// The physical service (registration, open, close, the send path, flow
// control and commands) and its receive path (intake into the receive
// cache, the receive thread, delivery to the session layer).
#include "hal_p1.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "dll_cache.h"
#include "hal_channel.h"
#include "log.h"
#include "os.h"

static const char* const TAG = "P1/HAL";

static const char* const kRxCacheName = "cache[dev->p1]";
static const T_QUEUEPARAM kRxCacheParam = {51200, 10};
static const u_int32_t kSendPermitWaitMs = 5000;
// Win32 wait results, as the trace lines show them.
static const u_int32_t kWaitObject0 = 0x000;
static const u_int32_t kWaitTimeout = 0x102;
static const u_int32_t kWaitFailed = 0xFFFFFFFF;

// The fixed address of the host side, target of a flow-control frame.
static const u_int8_t MAC_ADDR_PC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};

signed char g_deviceIdx[CHANNEL_ID_MAX] = {};

static hal_p1_config_t _hal_p1_config = {HAL_P1_DEFAULT_PACKETSIZE, 5, 1, 20480};

// The configuration words are set by one thread and read by others: each is
// read and written whole, as an atomic word.
template <class T>
static T config_get(volatile T& field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
static void config_put(volatile T& field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// The codec context. Its swap record is the layer's swap buffer: rx_buf is
// owned here; rx_size is the count of valid bytes at its start (0 and an
// all-zero buffer between two receive passes).
static p1_swap_t _p1_swap;
static O_HANDLE_T _cb_handler;
static P1_INTERFACE_T _p1_interface = {nullptr, &_cb_handler, &_p1_swap};

// Upward callbacks start as do-nothing handlers, so delivery never tests
// for a missing one.
static int no_data_cb(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
static int no_event_cb(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }
static lpfn_data_cb_t _output_lpfn_p1_data_1_app_cb = no_data_cb;
static lpfn_event_cb_t _output_lpfn_p1_event_1_app_cb = no_event_cb;

static T_QUEUE* _rx_queue = nullptr;
// Held around this layer's pushes into the receive cache, around a whole
// collection, and around every change of the swap buffer.
static os_critical_section_t* _g_cs_rx_queue = nullptr;
static os_event_t* g_hEvtRxSignal = nullptr; // auto-reset: bytes were stored
static os_event_t* g_hEvtSendReady = nullptr; // auto-reset: the flow-control permit
static std::atomic<bool> _g_bEnableFlowCtrl{false};
static std::atomic<bool> _P1_RX_EXIT_EN_{false};
static os_thread_t* _pth_p1_rxloop = nullptr;
// Number given to the next received chunk; it wraps.
static u_int32_t _rx_index = 0;

// The capacity of the buffer at _p1_swap.rx_buf, and the buffer the receive
// thread is working on (null between passes). A resize during a pass
// installs the new buffer for the next pass and leaves the one in use to the
// thread, which frees it when the pass is over. All under _g_cs_rx_queue.
static u_int32_t _p1_swap_capacity = 0;
static u_int8_t* _p1_swap_in_use = nullptr;

// Serialises framed and unframed writes, so that the physical frames of one
// write reach the channel layer back to back. Lives as long as the process:
// a writer may come after close.
static os_critical_section_t* tx_lock()
{
    static os_critical_section_t* const lock = os_cs_create();
    return lock;
}

static IO_HANDLE_T* channel() { return _p1_interface.io_handler; }

static u_int32_t win32_wait_code(int result)
{
    switch (result) {
    case OS_WAIT_SIGNALED:
        return kWaitObject0;
    case OS_WAIT_TIMEOUT:
        return kWaitTimeout;
    default:
        return kWaitFailed;
    }
}

// The locks and events, created by the first of registration and open.
static void create_sync_objects()
{
    if (_g_cs_rx_queue == nullptr)
        _g_cs_rx_queue = os_cs_create();
    if (g_hEvtSendReady == nullptr) {
        g_hEvtSendReady = os_event_create(0, 0);
        os_event_set(g_hEvtSendReady); // the first permit
    }
    if (g_hEvtRxSignal == nullptr)
        g_hEvtRxSignal = os_event_create(0, 0);
}

// ---- Receive path -----------------------------------------------------

// The longest physical frame. The codec keeps back an unfinished frame
// together with every byte before it since the last frame it found.
static const u_int32_t kLongestFrame = P1_FRAME_OVERHEAD + P1_MAX_PAYLOAD;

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

// One receive pass: collect at most one swap-full of the newest task, let
// the codec parse it, push an incomplete tail back. Returns true when the
// collection stopped at the capacity with packets left and the pass made
// progress: the caller runs the next pass at once instead of leaving those
// bytes for a later arrival.
static bool p1_receive_pass()
{
    u_int8_t* buf = nullptr;
    u_int32_t capacity = 0;
    u_int32_t collected = 0;
    u_int64_t tag = 0;
    u_int32_t last_id = 0;
    bool full = false;
    {
        os_cs_guard lock(_g_cs_rx_queue);
        if (_rx_queue == nullptr || _p1_swap.rx_buf == nullptr)
            return false;
        buf = _p1_swap.rx_buf;
        capacity = _p1_swap_capacity;
        _p1_swap_in_use = buf;
        u_int64_t newest = 0;
        _rx_queue->get(_rx_queue, CMD_GETNEWESTUTAG, 0, reinterpret_cast<unsigned int*>(&newest));
        for (;;) {
            T_TASKDATA_OUT out;
            if (_rx_queue->pop(_rx_queue, newest, &out) != e_OK) {
                _rx_queue->update(_rx_queue, newest);
                break;
            }
            const u_int32_t size = out.DB_Packet.u16DataSize;
            // A pass collects at most capacity - 1 bytes.
            if (collected + size >= capacity) {
                full = true;
                break;
            }
            if (size != 0 && out.pu8Data != nullptr)
                std::memcpy(buf + collected, out.pu8Data, size);
            collected += size;
            tag = out.UTAG.key;
            last_id = out.DB_Packet.u32ID;
            _rx_queue->tag(_rx_queue, out.UTAG.key, last_id, eTAG_DELETE);
        }
    }

    u_int32_t tail = 0;
    if (collected != 0) {
        // No lock while parsing: the codec calls the session layer, which
        // takes its own locks; the buffer is this thread's until the pass ends.
        _p1_swap.rx_size = static_cast<u_int16_t>(collected);
        p1_packet_rx_process(&_p1_interface, static_cast<int>(utag_channel(tag)), buf,
                             static_cast<u_int16_t>(collected));
        tail = _p1_swap.rx_size;
        if (tail > kLongestFrame)
            tail = hand_up_settled_bytes(buf, tail, utag_channel(tag));
    }

    os_cs_guard lock(_g_cs_rx_queue);
    if (tail != 0 && _rx_queue != nullptr) {
        // The tail keeps the last collected id, so it comes out again before
        // the bytes that complete it; it does not refresh the task's stamp.
        T_DataBlock db;
        db.UTAG.key = tag;
        db.u16DataSize = static_cast<u_int16_t>(tail);
        db.bIsUpdateTimestamp = eTS_NOTUPDATE;
        db.u32ID = last_id;
        db.pu8Data = buf;
        _rx_queue->push(_rx_queue, db);
    }
    std::memset(buf, 0, capacity);
    _p1_swap.rx_size = 0;
    _p1_swap_in_use = nullptr;
    if (_p1_swap.rx_buf != buf)
        std::free(buf); // replaced while this pass ran
    return full && collected != 0 && tail < collected;
}

static void th_p1_rxloop(void*)
{
    while (!_P1_RX_EXIT_EN_.load()) {
        const int waited = os_event_wait(g_hEvtRxSignal, config_get(_hal_p1_config.u8WaitRxTimeOutSec) * 1000u);
        if (_P1_RX_EXIT_EN_.load())
            break;
        if (waited == OS_WAIT_FAILED) {
            __cxx_utils_log_print(CXX_LOG_DEBUG, TAG, "[%s] Wait for _p1_cond signal result = 0x%08X, %s", __func__,
                                  win32_wait_code(waited), "ERROR");
            os_sleep_ms(100); // a broken event must not turn this into a spin
            continue;
        }
        os_event_reset(g_hEvtRxSignal);
        if (waited == OS_WAIT_TIMEOUT) {
            // Makes the cache's data time-out effective on an idle link.
            if (_rx_queue != nullptr)
                _rx_queue->update(_rx_queue, 0);
            continue;
        }
        while (p1_receive_pass() && !_P1_RX_EXIT_EN_.load()) {
        }
    }
}

int p1_data_callback(const u_int64_t chan_id, const void* buf, const unsigned int nbytes, uintptr_t dwData)
{
    (void)dwData;
    T_QUEUE* queue = _rx_queue;
    if (queue == nullptr)
        return E_ERROR;
    if (queue->create(queue, cache_receive_task_box(chan_id)) == e_FAIL)
        return E_ERROR;
    CxLogDumpBuffer(TAG, __func__, buf, nbytes);
    {
        os_cs_guard lock(_g_cs_rx_queue);
        T_DataBlock db;
        db.UTAG.key = chan_id;
        db.u16DataSize = static_cast<u_int16_t>(nbytes);
        db.bIsUpdateTimestamp = eTS_DEF;
        db.u32ID = _rx_index++;
        db.pu8Data = static_cast<const u_int8_t*>(buf);
        queue->push(queue, db);
    }
    __cxx_utils_log_print(CXX_LOG_INFO, TAG, "[%s] p1_data_callback channel:::%d\n", __func__,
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
    __cxx_utils_log_print(CXX_LOG_INFO, TAG,
                          "[%s] *********p1_session_data_proxy_callback MAC "
                          "[%x:%x:%x:%x:%x:%x]taskid:[%d],channel:[%d],nbytes=%d*********\n",
                          __func__, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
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
    __cxx_utils_log_print(CXX_LOG_INFO, TAG, "[%s] \n p1_event_proxy_callback : CtrlFrameTID = %d(0x%02X)\n",
                          __func__, tid, tid);
    if (tid == eDF_TID_LOCAL_WARNNING) {
        __cxx_utils_log_print(CXX_LOG_DEBUG, TAG,
                              "[%s] [-] Unlock data sending processor by <eDF_TID_LOCAL_WARNNING> frame.", __func__);
        os_event_set(g_hEvtSendReady);
    }
    return 0;
}

// ---- Registration, open, close ------------------------------------------

static IO_HANDLE_T _p1_handler = {
    hal_p1_open,    // open: receive thread, device indexes, channel layer
    hal_p1_read,    // read: passed down
    hal_p1_write,   // write: framed (paced, serialised) or unframed
    hal_p1_set,     // set: the physical commands; the rest passed down
    hal_p1_get,     // get: passed down
    hal_p1_suspend, // suspend: passed down
    hal_p1_resume,  // resume: passed down
    hal_p1_close,   // close: channel layer, thread, cache, swap
};

IO_HANDLE_T* hal_p1_register(lpfn_data_cb_t lpfn_p2_data_cb, lpfn_event_cb_t lpfn_p2_event_cb, unsigned int dwData)
{
    (void)dwData;
    _cb_handler.lpfn_p2_data_cb = p1_data_proxy_callback;
    _cb_handler.lpfn_p2_event_cb = p1_event_proxy_callback;
    _output_lpfn_p1_data_1_app_cb = lpfn_p2_data_cb != nullptr ? lpfn_p2_data_cb : no_data_cb;
    _output_lpfn_p1_event_1_app_cb = lpfn_p2_event_cb != nullptr ? lpfn_p2_event_cb : no_event_cb;
    // Ready before the channel layer can deliver the first chunk.
    create_sync_objects();
    _p1_interface.io_handler = hal_channel_register(p1_data_callback, p1_event_callback, 0);
    _rx_queue = Cache_Open(kRxCacheName, kRxCacheParam);
    if (_g_cs_rx_queue != nullptr) {
        os_cs_guard lock(_g_cs_rx_queue);
        if (_p1_swap.rx_buf == nullptr) {
            _p1_swap.rx_buf = static_cast<u_int8_t*>(std::calloc(config_get(_hal_p1_config.u16MaxRxSwapBufSize), 1));
            _p1_swap_capacity = _p1_swap.rx_buf != nullptr ? config_get(_hal_p1_config.u16MaxRxSwapBufSize) : 0;
            _p1_swap.rx_size = 0;
        }
    }
    return &_p1_handler;
}

int hal_p1_open(const unsigned int chan_id, unsigned int* pData_in)
{
    // One cycle per load: after close the thread is not started again.
    if (_pth_p1_rxloop == nullptr && !_P1_RX_EXIT_EN_.load()) {
        create_sync_objects();
        _pth_p1_rxloop = os_thread_start(th_p1_rxloop, nullptr);
    }
    IO_HANDLE_T* io = channel();
    if (io == nullptr)
        return 0;
    for (int i = 0; i < CHANNEL_ID_MAX; ++i)
        g_deviceIdx[i] = static_cast<signed char>(io->get(0, CMD_CHANNEL_GET_ID, static_cast<uintptr_t>(i), 0));
    io->open(chan_id, pData_in);
    return 0;
}

int hal_p1_close(void)
{
    if (IO_HANDLE_T* io = channel())
        io->close();
    // The channel layer delivers nothing more; wake the thread at once
    // rather than after its wait.
    _P1_RX_EXIT_EN_.store(true);
    os_event_set(g_hEvtRxSignal);
    if (_pth_p1_rxloop != nullptr) {
        os_thread_join(_pth_p1_rxloop);
        _pth_p1_rxloop = nullptr; // the exit flag stays set: no second open
    }
    if (_g_cs_rx_queue != nullptr) {
        os_cs_enter(_g_cs_rx_queue);
        _rx_queue = nullptr;
        Cache_Close(kRxCacheName);
        std::free(_p1_swap.rx_buf);
        _p1_swap.rx_buf = nullptr;
        _p1_swap.rx_size = 0;
        _p1_swap_capacity = 0;
        os_cs_leave(_g_cs_rx_queue);
        os_cs_delete(_g_cs_rx_queue);
        _g_cs_rx_queue = nullptr;
    }
    os_event_delete(g_hEvtRxSignal);
    g_hEvtRxSignal = nullptr;
    os_event_delete(g_hEvtSendReady);
    g_hEvtSendReady = nullptr;
    return 0;
}

// ---- Send path ----------------------------------------------------------

static int write_unframed(const u_int64_t chan_id, const void* buf, unsigned int nbytes, unsigned int* dwData)
{
    IO_HANDLE_T* io = channel();
    if (io == nullptr)
        return E_ERROR;
    os_cs_guard lock(tx_lock());
    return io->write(chan_id, buf, nbytes, dwData, 0);
}

int hal_p1_write(const u_int64_t chan_id, const void* buf, unsigned int nbytes, unsigned int* dwData, int bskip)
{
    __cxx_utils_log_print(CXX_LOG_VERBOSE, TAG,
                          "[%s] TRACE : %s( chan_id = %llu, buf = %p, nbytes = %u, *dwData = 0x%08X, bskip = %d )",
                          __func__, __func__, static_cast<unsigned long long>(chan_id), buf, nbytes,
                          dwData != nullptr ? *dwData : 0u, bskip);
    if (bskip != 0)
        return write_unframed(chan_id, buf, nbytes, dwData);
    // The frames' destination comes from the descriptor.
    if (dwData == nullptr)
        return E_ERROR;

    // One packet size for the whole write, whatever a concurrent set does.
    const u_int32_t packetsize = config_get(_hal_p1_config.u8packetsize);
    const u_int32_t count = nbytes / packetsize + (nbytes % packetsize != 0 ? 1 : 0);
    const auto* bytes = static_cast<const u_int8_t*>(buf);
    u_int8_t mac[6];
    utag_copy_mac(chan_id, mac);

    // The frames of one write go out back to back: the peer joins the
    // payloads per address, and another writer's frame in between (an
    // acknowledgement from the receive thread) would corrupt both.
    os_cs_guard lock(tx_lock());
    u_int32_t offset = 0;
    u_int32_t remaining = nbytes;
    u_int32_t number = 0;
    while (remaining != 0) {
        const u_int32_t len = remaining < packetsize ? remaining : packetsize;
        if (config_get(_hal_p1_config.u8DevicconnectState) == 0) {
            os_yield();
            break;
        }
        u_int32_t waited = kWaitTimeout;
        if (_g_bEnableFlowCtrl.load()) {
            __cxx_utils_log_print(CXX_LOG_DEBUG, TAG, "[%s] [!] Sending processor flow control is **** ON ****!",
                                  __func__);
            waited = win32_wait_code(os_event_wait(g_hEvtSendReady, kSendPermitWaitMs));
            __cxx_utils_log_print(CXX_LOG_INFO, TAG, "[%s] [!] Sending processor continue ... 0x%08X, %s", __func__,
                                  waited, waited == kWaitTimeout ? "TIMEOUT" : "SIGNALED");
        }
        __cxx_utils_log_print(CXX_LOG_INFO, TAG,
                              "[%s] \ntime[%d]***<P1>P1 packet send [%x:%x:%x:%x:%x:%x]id:%d-P1packID:%d:%d,len=%d***\n",
                              __func__, static_cast<int>(SYSClock()), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                              static_cast<int>(utag_id(chan_id)), static_cast<int>(number),
                              static_cast<int>(count), static_cast<int>(len));
        ++number;
        p1_packet_send_dataframe(&_p1_interface, chan_id, bytes + offset, static_cast<u_int16_t>(len), dwData);
        os_yield();
        if (_g_bEnableFlowCtrl.load() && waited == kWaitObject0) {
            // A permit that came in while this frame was sent is dropped: the
            // next frame waits for a warning frame sent after this one.
            os_event_reset(g_hEvtSendReady);
            __cxx_utils_log_print(CXX_LOG_INFO, TAG, "[%s] [X] Lock sending processor.", __func__);
        }
        if (g_deviceIdx[CHANNEL_ID_BT_UART] == static_cast<signed char>(utag_channel(chan_id)) && count > 1)
            os_yield();
        offset += len;
        remaining = nbytes - offset;
    }
    return static_cast<int>(nbytes);
}

int hal_p1_read(const u_int64_t chan_id, void* buf, unsigned int nbyte, unsigned int* pwData_out)
{
    if (IO_HANDLE_T* io = channel())
        io->read(chan_id, buf, nbyte, pwData_out);
    return 0;
}

int hal_p1_suspend(const unsigned int chan_id, const int state)
{
    if (IO_HANDLE_T* io = channel())
        io->suspend(chan_id, state);
    return 0;
}

int hal_p1_resume(const unsigned int chan_id)
{
    if (IO_HANDLE_T* io = channel())
        io->resume(chan_id);
    return 0;
}

static int pass_down_set(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    IO_HANDLE_T* io = channel();
    return io != nullptr ? io->set(uTag, cmd, wParam, lParam) : E_ERROR;
}

// Replaces the swap buffer by a zeroed one of `size` bytes. While the
// receive thread works on the old buffer, it keeps it and frees it at the
// end of its pass; the next pass uses the new one.
static int resize_swap(u_int32_t size)
{
    // The capacity is a 16-bit field.
    if (size == 0 || size > 0xFFFFu || _g_cs_rx_queue == nullptr)
        return E_ERROR;
    auto* fresh = static_cast<u_int8_t*>(std::calloc(size, 1));
    if (fresh == nullptr)
        return E_ERROR;
    os_cs_guard lock(_g_cs_rx_queue);
    u_int8_t* old = _p1_swap.rx_buf;
    _p1_swap.rx_buf = fresh;
    _p1_swap_capacity = size;
    config_put(_hal_p1_config.u16MaxRxSwapBufSize, static_cast<u_int16_t>(size));
    if (old != _p1_swap_in_use)
        std::free(old);
    return 0;
}

static int send_ctrlframe(const u_int64_t uTag, u_int8_t tid, const PHY_UFrame_DD& record)
{
    return p1_packet_send_ctrlframe(&_p1_interface, uTag, eFrameType_Ctrl, tid, &record);
}

int hal_p1_set(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    switch (cmd) {
    case CMD_P1_SET_PACKETSIZE:
        // A packet size of 0 could slice nothing: refused, the size stays.
        if ((lParam & 0xFFu) == 0)
            return E_ERROR;
        config_put(_hal_p1_config.u8packetsize, static_cast<u_int8_t>(lParam));
        return 0;
    case CMD_P1_SET_RXTIMEOUT:
        config_put(_hal_p1_config.u8WaitRxTimeOutSec, static_cast<u_int8_t>(lParam));
        return 0;
    case CMD_P1_SET_SWAPSIZE:
        return resize_swap(lParam);
    case CMD_P1_SET_DEVICE_CONNECT:
        config_put(_hal_p1_config.u8DevicconnectState, static_cast<u_int8_t>(lParam));
        return pass_down_set(uTag, cmd, wParam, lParam);
    case CMD_P1_SET_BTSENDCTRL: {
        PHY_UFrame_DD record;
        std::memset(&record, 0, sizeof record);
        if (wParam == 0) {
            record.tWarning.u8WARN_ID = static_cast<u_int8_t>(lParam);
        } else if (wParam == 1 || wParam == 2) {
            record.tFlowCtrl.u8Mode = static_cast<u_int8_t>(wParam);
            record.tFlowCtrl.u8State = 0;
            std::memcpy(record.tFlowCtrl.u8TargetMac, MAC_ADDR_PC, sizeof MAC_ADDR_PC);
        }
        return send_ctrlframe(uTag, eDF_TID_LOCAL_WARNNING, record);
    }
    case CMD_EVENT_CRADLE_SCANNERINFO: {
        PHY_UFrame_DD record;
        std::memset(&record, 0, sizeof record);
        record.tCradleSetting.u8CradleConnect = static_cast<u_int8_t>(lParam);
        return send_ctrlframe(uTag, eDF_TID_CRADLE_SETTING, record);
    }
    case CMD_P1_SET_FLOWCTRL:
        _g_bEnableFlowCtrl.store(lParam != 0);
        os_event_set(g_hEvtSendReady);
        return pass_down_set(uTag, cmd, wParam, lParam);
    default:
        return pass_down_set(uTag, cmd, wParam, lParam);
    }
}

int hal_p1_get(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    IO_HANDLE_T* io = channel();
    return io != nullptr ? io->get(uTag, cmd, wParam, lParam) : E_ERROR;
}
