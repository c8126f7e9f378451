// The physical service: its module state, registration, the operation
// table, open and close, and the commands. The send path is in
// hal_p1_tx.cpp, the receive path in hal_p1_rx.cpp.
#include <cstdlib>
#include <cstring>

#include "hal_channel.h"
#include "hal_p1_state.h"

signed char g_deviceIdx[CHANNEL_ID_MAX] = {};

namespace hal_p1_state {

hal_p1_config_t _hal_p1_config = {HAL_P1_DEFAULT_PACKETSIZE, 5, 1, ORVEX_PHYSICAL_SWAP_SIZE};

p1_swap_t _p1_swap;
O_HANDLE_T _cb_handler;
P1_INTERFACE_T _p1_interface = {nullptr, &_cb_handler, &_p1_swap};

static int no_data_cb(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
static int no_event_cb(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }
lpfn_data_cb_t _output_lpfn_p1_data_1_app_cb = no_data_cb;
lpfn_event_cb_t _output_lpfn_p1_event_1_app_cb = no_event_cb;

T_QUEUE* _rx_queue = nullptr;
os_critical_section_t* _g_cs_rx_queue = nullptr;
os_event_t* g_hEvtRxSignal = nullptr;
bool _P1_RX_EXIT_EN_ = false;
u_int32_t _p1_swap_capacity = 0;
u_int8_t* _p1_swap_in_use = nullptr;

os_event_t* g_hEvtSendReady = nullptr;
volatile bool _g_bEnableFlowCtrl = false;

} // namespace hal_p1_state

using namespace hal_p1_state;

static const char* const kRxCacheName = "cache[dev->p1]";
static const T_QUEUEPARAM kRxCacheParam = {51200, 10};
// The fixed address of the host side, target of a flow-control frame.
static const u_int8_t MAC_ADDR_PC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};

static os_thread_t* _pth_p1_rxloop = nullptr;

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
            _p1_swap.rx_buf = static_cast<u_int8_t*>(std::calloc(ORVEX_WORD_LOAD(_hal_p1_config.u16MaxRxSwapBufSize), 1));
            _p1_swap_capacity = _p1_swap.rx_buf != nullptr ? ORVEX_WORD_LOAD(_hal_p1_config.u16MaxRxSwapBufSize) : 0;
            _p1_swap.rx_size = 0;
        }
    }
    return &_p1_handler;
}

int hal_p1_open(const unsigned int chan_id, unsigned int* pData_in)
{
    // One cycle per load: after close the thread is not started again.
    if (_pth_p1_rxloop == nullptr && !ORVEX_WORD_ACQUIRE(_P1_RX_EXIT_EN_)) {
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
    ORVEX_WORD_PUBLISH(_P1_RX_EXIT_EN_, true);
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

// ---- Pass-down operations and commands -----------------------------------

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

// Swap sizing. A pass collects a chunk only while the bytes before it stay
// below the capacity, and a pass starts with the kept-back tail (at most
// kLongestFrame bytes): a swap that cannot take that tail and the largest
// chunk the channel layer hands up never collects such a chunk, and
// reception stops. Both 103 and the channel layer's 206 are checked against
// that rule, under one lock so the two cannot pass the check together.
static u_int32_t _channel_chunk_size = HAL_CHANNEL_DEFAULT_SWAPSIZE;

static os_critical_section_t* sizing_lock()
{
    static os_critical_section_t* const lock = os_cs_create();
    return lock;
}

static bool swap_takes_chunks(u_int32_t capacity, u_int32_t chunk) { return capacity > kLongestFrame + chunk; }

// Replaces the swap buffer by a zeroed one of `size` bytes. While the
// receive thread works on the old buffer, it keeps it and frees it at the
// end of its pass; the next pass uses the new one.
static int resize_swap(u_int32_t size)
{
    os_cs_guard sizing(sizing_lock());
    // The capacity is a 16-bit field.
    if (size == 0 || size > 0xFFFFu || _g_cs_rx_queue == nullptr || !swap_takes_chunks(size, _channel_chunk_size))
        return E_ERROR;
    auto* fresh = static_cast<u_int8_t*>(std::calloc(size, 1));
    if (fresh == nullptr)
        return E_ERROR;
    os_cs_guard lock(_g_cs_rx_queue);
    u_int8_t* old = _p1_swap.rx_buf;
    _p1_swap.rx_buf = fresh;
    _p1_swap_capacity = size;
    ORVEX_WORD_STORE(_hal_p1_config.u16MaxRxSwapBufSize, static_cast<u_int16_t>(size));
    if (old != _p1_swap_in_use)
        std::free(old);
    return 0;
}

// The channel layer's chunk size may only grow as far as the swap can take.
static int resize_channel_chunks(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    os_cs_guard sizing(sizing_lock());
    if (lParam != 0 && !swap_takes_chunks(ORVEX_WORD_LOAD(_hal_p1_config.u16MaxRxSwapBufSize), lParam))
        return E_ERROR;
    const int result = pass_down_set(uTag, cmd, wParam, lParam);
    if (result == 0)
        _channel_chunk_size = lParam;
    return result;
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
        ORVEX_WORD_STORE(_hal_p1_config.u8packetsize, static_cast<u_int8_t>(lParam));
        return 0;
    case CMD_P1_SET_RXTIMEOUT:
        ORVEX_WORD_STORE(_hal_p1_config.u8WaitRxTimeOutSec, static_cast<u_int8_t>(lParam));
        return 0;
    case CMD_P1_SET_SWAPSIZE:
        return resize_swap(lParam);
    case CMD_P1_SET_DEVICE_CONNECT:
        ORVEX_WORD_STORE(_hal_p1_config.u8DevicconnectState, static_cast<u_int8_t>(lParam));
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
    case CMD_CHANNEL_SET_SWAPSIZE:
        return resize_channel_chunks(uTag, cmd, wParam, lParam);
    case CMD_P1_RESET_LINK:
        p1_rx_reset_link();
        return E_OK;
    case CMD_P1_SET_FLOWCTRL:
        ORVEX_WORD_STORE(_g_bEnableFlowCtrl, lParam != 0);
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
