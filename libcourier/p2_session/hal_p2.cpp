// The session service: registration, the operation table, start-up and
// shut-down of everything the session layer owns, and its commands.
#include <cstring>

#include "hal_p1.h"
#include "orvex_limits.h"
#include "hal_p2_state.h"

namespace hal_p2_state {

// Read and written in place by the commands, write and the transmit thread;
// the frame codec reaches it through the interface record.
hal_p2_config_t _hal_p2_config = HAL_P2_CONFIG_DEFAULTS;

static O_HANDLE_T _p2_cb_handler = {session_data_proxy_callback, session_event_proxy_callback};

P2_INTERFACE_T _p2_interface = {nullptr, &_p2_cb_handler, nullptr, nullptr, &_hal_p2_config};

static int no_host_data_cb(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
static int no_host_event_cb(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

p2_tx_shared _p2_tx;
p2_rx_shared _p2_rx;
p2_host_callbacks _p2_host = {no_host_data_cb, no_host_event_cb};
p2_stop_flags _p2_stop;

} // namespace hal_p2_state

using namespace hal_p2_state;

// The widest window command 8 accepts.
static const unsigned kTxWindowMax = 64;

static const char* const kRxCacheName = "cache[p1->p2]";
static const char* const kReassemblyCacheName = "cache[p2]";
static const char* const kLargeReassemblyCacheName = "cache[p2 large]";
static const char* const kTxCacheName = "cache[p2->p1]";

static os_thread_t* _pth_p2_rxloop = nullptr;
static os_thread_t* _pth_p2_txloop = nullptr;

// Set between a successful open and the matching close; closed once closed.
// Open and close are called by the host's thread in the layer's calling
// order.
static bool _p2_opened = false;
static bool _p2_closed = false;

static IO_HANDLE_T _p2_handler = {
    hal_p2_open,    // start the session layer and the stack below
    hal_p2_read,    // passed down
    hal_p2_write,   // queue a message, or send it unframed
    hal_p2_set,     // session commands; the rest passed down
    hal_p2_get,     // passed down
    hal_p2_suspend, // passed down
    hal_p2_resume,  // passed down
    hal_p2_close,   // stop the threads, close below, release
};

IO_HANDLE_T* hal_p2_register(lpfn_data_cb_t lpfn_p2_data_cb, lpfn_event_cb_t lpfn_p2_event_cb, unsigned int dwData)
{
    (void)dwData;
    ORVEX_WORD_PUBLISH(_p2_host._output_lpfn_p2_data_2_app_cb,
                       lpfn_p2_data_cb != nullptr ? lpfn_p2_data_cb : no_host_data_cb);
    ORVEX_WORD_PUBLISH(_p2_host._output_lpfn_p2_event_2_app_cb,
                       lpfn_p2_event_cb != nullptr ? lpfn_p2_event_cb : no_host_event_cb);
    // The layers below register once per load (a second registration would
    // add the channels again under running threads); new callbacks are kept.
    if (_p2_interface.io_handler == nullptr)
        _p2_interface.io_handler = hal_p1_register(input_data_callback, input_event_callback, 0);
    return &_p2_handler;
}

static void release_resources()
{
    Cache_Close(kRxCacheName);
    Cache_Close(kReassemblyCacheName);
    Cache_Close(kLargeReassemblyCacheName);
    Cache_Close(kTxCacheName);
    _p2_rx._rx_queue = _p2_rx._cache_queue = _p2_rx._large_queue = _p2_tx._tx_queue = nullptr;
    for (os_critical_section_t** cs : {&_p2_rx._g_cs_rx_queue, &_p2_tx._g_cs_tx_queue, &_p2_rx._g_cs_cache_queue}) {
        if (*cs != nullptr)
            os_cs_delete(*cs);
        *cs = nullptr;
    }
    for (os_event_t** ev : {&_p2_rx.g_hEvtRxSignal, &_p2_tx.g_hEvtTxSignal, &_p2_tx.g_hEvtSendSignal}) {
        if (*ev != nullptr)
            os_event_delete(*ev);
        *ev = nullptr;
    }
}

int hal_p2_open(const unsigned int handle, unsigned int* pData_in)
{
    // The locks and events are in use by the running threads: a second open
    // must not create them again under them.
    if (_p2_opened) {
        __cxx_utils_log_print(CXX_LOG_WARN, P2_HAL_TAG, "[%s] already open\n", __func__);
        return E_OK;
    }
    if (p1() == nullptr) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] not registered\n", __func__);
        return E_ERROR;
    }
    // The layers below run one cycle per load: once closed, the stack stays closed.
    if (_p2_closed) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] closed: the stack is opened once per load\n", __func__);
        return E_ERROR;
    }

    _p2_rx._g_cs_rx_queue = os_cs_create();
    _p2_tx._g_cs_tx_queue = os_cs_create();
    _p2_rx._g_cs_cache_queue = os_cs_create();

    _p2_rx.g_hEvtRxSignal = os_event_create(1, 0);
    _p2_tx.g_hEvtTxSignal = os_event_create(1, 0);
    _p2_tx.g_hEvtSendSignal = os_event_create(1, 0);
    if (_p2_tx.g_hEvtSendSignal != nullptr)
        os_event_reset(_p2_tx.g_hEvtSendSignal);

    _p2_rx._rx_queue = Cache_Open(kRxCacheName, T_QUEUEPARAM{ORVEX_SESSION_SWAP_SIZE, 60});
    _p2_rx._cache_queue = Cache_Open(kReassemblyCacheName, T_QUEUEPARAM{ORVEX_TX_CACHE_SIZE, 60});
    // Room for one message of the largest size the transmit side takes
    // beside whatever the reassembly cache holds.
    _p2_rx._large_queue = Cache_Open(kLargeReassemblyCacheName, T_QUEUEPARAM{ORVEX_TX_CACHE_SIZE, 60});
    _p2_tx._tx_queue = Cache_Open(kTxCacheName, T_QUEUEPARAM{ORVEX_TX_CACHE_SIZE, 30});

    if (_p2_rx._g_cs_rx_queue == nullptr || _p2_tx._g_cs_tx_queue == nullptr || _p2_rx._g_cs_cache_queue == nullptr ||
        _p2_rx.g_hEvtRxSignal == nullptr || _p2_tx.g_hEvtTxSignal == nullptr || _p2_tx.g_hEvtSendSignal == nullptr ||
        _p2_rx._rx_queue == nullptr || _p2_rx._cache_queue == nullptr || _p2_rx._large_queue == nullptr ||
        _p2_tx._tx_queue == nullptr) {
        // Without its queues or events the engines have nothing to work on.
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] cannot create the session layer's locks, events or caches\n",
                              __func__);
        release_resources();
        return E_ERROR;
    }

    // A failed earlier open may have left them set.
    ORVEX_WORD_PUBLISH(_p2_stop._P2_RX_EXIT_EN_, false);
    ORVEX_WORD_PUBLISH(_p2_stop._P2_TX_EXIT_EN_, false);
    if (_pth_p2_rxloop == nullptr)
        _pth_p2_rxloop = os_thread_start(th_p2_rxloop, nullptr);
    if (_pth_p2_txloop == nullptr)
        _pth_p2_txloop = os_thread_start(th_p2_txloop, nullptr);
    if (_pth_p2_rxloop == nullptr || _pth_p2_txloop == nullptr) {
        __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] cannot start the session threads\n", __func__);
        ORVEX_WORD_PUBLISH(_p2_stop._P2_RX_EXIT_EN_, true);
        ORVEX_WORD_PUBLISH(_p2_stop._P2_TX_EXIT_EN_, true);
        os_event_set(_p2_rx.g_hEvtRxSignal);
        os_event_set(_p2_tx.g_hEvtTxSignal);
        for (os_thread_t** th : {&_pth_p2_rxloop, &_pth_p2_txloop}) {
            if (*th != nullptr)
                os_thread_join(*th);
            *th = nullptr;
        }
        release_resources();
        return E_ERROR;
    }
    _p2_opened = true;

    p1()->open(handle, pData_in);
    return E_OK;
}

int hal_p2_close()
{
    if (!_p2_opened)
        return E_OK;

    ORVEX_WORD_PUBLISH(_p2_stop._P2_RX_EXIT_EN_, true);
    ORVEX_WORD_PUBLISH(_p2_stop._P2_TX_EXIT_EN_, true);
    os_event_set(_p2_tx.g_hEvtSendSignal);
    os_event_set(_p2_rx.g_hEvtRxSignal);
    os_event_set(_p2_tx.g_hEvtTxSignal);

    os_thread_join(_pth_p2_rxloop);
    os_thread_join(_pth_p2_txloop);
    _pth_p2_rxloop = nullptr;
    _pth_p2_txloop = nullptr;

    // A released writer still returns through the completion event and the
    // transmit cache; it may also have reset the event just before it was
    // signalled, so the signal is repeated until every writer has left.
    while (_p2_tx._p2_writers.load() != 0) {
        os_event_set(_p2_tx.g_hEvtSendSignal);
        os_sleep_ms(1);
    }

    p1()->close();
    release_resources();
    _p2_opened = false;
    _p2_closed = true;
    return E_OK;
}

int hal_p2_read(const u_int64_t session_id, void* buf, unsigned int nbyte, unsigned int* pwData_out)
{
    if (p1() != nullptr)
        p1()->read(session_id, buf, nbyte, pwData_out);
    return 0;
}

int hal_p2_suspend(const unsigned int handle, const int state)
{
    if (p1() != nullptr)
        p1()->suspend(handle, state);
    return 0;
}

int hal_p2_resume(const unsigned int handle)
{
    if (p1() != nullptr)
        p1()->resume(handle);
    return 0;
}

int hal_p2_get(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    // Kept per thread by write, so a send that waited reads its own outcome.
    if (cmd == CMD_SESSION_GET_SEND_RESULT)
        return hal_p2_last_send_delivered();
    if (p1() == nullptr)
        return E_ERROR;
    return p1()->get(uTag, cmd, wParam, lParam);
}

// Level 0 means the lowest level, anything above silent means silent.
static int log_level_of(unsigned int lParam)
{
    if (lParam == 0)
        return CXX_LOG_VERBOSE;
    return lParam > CXX_LOG_SILENT ? CXX_LOG_SILENT : static_cast<int>(lParam);
}

int hal_p2_set(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    if (p1() == nullptr)
        return E_ERROR;
    switch (cmd) {
    case CMD_SESSION_SET_PACKETSIZE:
        // The segmentation divides by the packet size, and the classifier
        // would refuse every data frame: 0 is refused and the size kept.
        if ((lParam & 0xFFFFu) == 0) {
            __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] CMD_SESSION_SET_PACKETSIZE 0 refused\n", __func__);
            return E_ERROR;
        }
        ORVEX_WORD_STORE(_hal_p2_config.u16PacketSize, static_cast<u_int16_t>(lParam));
        return 0;
    case CMD_SESSION_SET_SND_RETRYTIMES:
        ORVEX_WORD_STORE(_hal_p2_config.u8RetryTimes, static_cast<u_int8_t>(lParam));
        return 0;
    case CMD_SESSION_SET_TXTIMEOUTSEC:
        ORVEX_WORD_STORE(_hal_p2_config.u16TxTimeOutIntervalSec, static_cast<u_int16_t>(lParam));
        return 0;
    case CMD_SESSION_SET_RXTIMEOUTSEC:
        ORVEX_WORD_STORE(_hal_p2_config.u16RxTimeOutIntervalSec, static_cast<u_int16_t>(lParam));
        return 0;
    case CMD_SESSION_SET_TXWINDOW:
        // A device's firmware may rely on the default of 4: wider windows
        // are asked for, for links with latency, and bounded.
        if (lParam < 1 || lParam > kTxWindowMax) {
            __cxx_utils_log_print(CXX_LOG_ERROR, P2_HAL_TAG, "[%s] CMD_SESSION_SET_TXWINDOW %u refused\n", __func__,
                                  lParam);
            return E_ERROR;
        }
        ORVEX_WORD_STORE(_hal_p2_config.u16TxWindowSize, static_cast<u_int16_t>(lParam));
        return 0;
    case CMD_SESSION_SET_LOG_OUTPUT_LEVEL: {
        const int level = log_level_of(lParam);
        ORVEX_WORD_STORE(_hal_p2_config.u8LogOutputLevel, static_cast<u_int8_t>(level));
        CxSetLogPriority(level);
        return p1()->set(uTag, cmd, wParam, lParam);
    }
    case CMD_SESSION_SET_DEVICE_CONNECT: {
        const auto state = static_cast<u_int8_t>(lParam);
        ORVEX_WORD_STORE(_hal_p2_config.u8DevicconnectState, state);
        const int queued = _p2_tx._tx_queue != nullptr ? cache_task_count(_p2_tx._tx_queue) : 0;
        __cxx_utils_log_print(CXX_LOG_INFO, P2_HAL_TAG,
                              "[%s] CMD_SESSION_SET_DEVICE_CONNECT wParam::%d,lParam%d,u8DevicconnectState=%d,_size=%d \n",
                              __func__, static_cast<int>(wParam), static_cast<int>(lParam), state, queued);
        p1()->set(uTag, CMD_P1_SET_DEVICE_CONNECT, wParam, state);
        // A reconnected device gets the queued messages at once.
        if (state == 1 && queued >= 1 && _p2_tx.g_hEvtTxSignal != nullptr)
            os_event_set(_p2_tx.g_hEvtTxSignal);
        return p1()->set(uTag, cmd, wParam, lParam);
    }
    case CMD_SESSION_SET_TXTIMEOUTMS:
        return hal_p2_tx_set_timeout_ms(lParam);
    case CMD_SESSION_SET_FASTRECOVERY:
        return hal_p2_tx_set_fast_recovery(lParam);
    case CMD_SESSION_RESET_LINK:
        // The layer below first, so that what it still hands up of the old
        // link meets no half-received state here.
        p1()->set(uTag, CMD_P1_RESET_LINK, 0, 0);
        hal_p2_tx_reset_link();
        hal_p2_rx_reset_link();
        return E_OK;
    default:
        return p1()->set(uTag, cmd, wParam, lParam);
    }
}
