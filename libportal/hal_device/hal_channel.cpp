// The channel manager: channels over the registered device families, the
// routing of write/set/get to channel 0, and the two upward paths (direct
// push and the receive thread's hand-over from a device context).
#include "hal_channel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log.h"
#include "os.h"
#include "virtual_dev_stub.h"

static const char* const kTag = "HAL/CH";

// The registry of device families, in channel-numbering order.
static const platform_device_reg _device_reg[] = {
    virt_dev_device_register,
};

static hal_channel_set_t _channel_set;
static hal_channel_config_t _channel_config = {5, HAL_CHANNEL_DEFAULT_SWAPSIZE};

// The swap buffer. It and its capacity are used only under _g_lck_push.
static u_int8_t* _rx_buf = nullptr;
static u_int32_t _rx_buf_capacity = 0;
static os_critical_section_t* _g_lck_push = nullptr;

static os_thread_t* _pth_chan_rxloop = nullptr;
static std::atomic<bool> _RX_EXIT_EN_{false};
// Wakes the receive thread from its pause when no device context is open,
// and at close.
static os_event_t* _g_hEvtRxIdle = nullptr;

// How long a receive turn that found no open device context pauses before
// looking again.
static const u_int32_t kIdlePauseMs = 500;

static int hal_channel_count() { return static_cast<int>(_channel_set.num); }

// The dev_id shown for a decoded channel number: -1 when no such channel.
static int traced_dev_id(unsigned channel)
{
    return channel < _channel_set.num ? _channel_set.ch[channel].dev_id : -1;
}

// Every operation goes to the first registered device.
static struct device* channel0_device()
{
    if (_channel_set.num == 0 || _channel_set.ch[0].pf_dev == nullptr)
        return nullptr;
    return &_channel_set.ch[0].pf_dev->dev[_channel_set.ch[0].dev_id];
}

static const driver_ops* channel0_ops()
{
    if (channel0_device() == nullptr)
        return nullptr;
    return _channel_set.ch[0].pf_dev->ops;
}

// The tag of every chunk handed up: address FF:FF:FF:FF:FF:FF, id 0, the
// delivering channel's index in the top five bits.
static u_int64_t delivery_tag(unsigned channel)
{
    return utag_portal_with_channel(UTAG_MAC_MASK, channel);
}

// Hands `nbyte` bytes at `src` up in chunks of at most one swap-full. The
// caller holds _g_lck_push. Without a swap buffer (after close) or a data
// callback, the bytes are dropped. `direct` picks the trace line of the
// direct push over that of the receive thread.
static void deliver_locked(const u_int8_t* src, u_int32_t nbyte, unsigned channel, bool direct)
{
    while (nbyte != 0 && _rx_buf != nullptr && _rx_buf_capacity != 0) {
        const u_int32_t chunk = nbyte < _rx_buf_capacity ? nbyte : _rx_buf_capacity;
        // The swap holds the chunk and zeros after it; the chunk's own bytes
        // need no zeroing first.
        std::memcpy(_rx_buf, src, chunk);
        std::memset(_rx_buf + chunk, 0, _rx_buf_capacity - chunk);
        src += chunk;
        nbyte -= chunk;
        const lpfn_data_cb_t cb = _channel_set.lpfn_data_cb;
        if (cb == nullptr)
            continue;
        if (direct)
            __cxx_utils_log_print(CXX_LOG_DEBUG, kTag,
                                  "[%s] [libportal] direct_push_rx_data_to_channel :: _channel_set.lpfn_data_cb( "
                                  "buff = %p, nBytes = %u )",
                                  "direct_push_rx_data_to_channel", static_cast<void*>(_rx_buf), chunk);
        else
            __cxx_utils_log_print(CXX_LOG_DEBUG, kTag, "[%s] call _channel_set.lpfn_data_cb( buff = %p, nbytes = %u)",
                                  "th_rxloop", static_cast<void*>(_rx_buf), chunk);
        cb(delivery_tag(channel), _rx_buf, chunk, 0);
    }
}

// The device context to serve this turn: the first channel whose family's
// device 0 is open with a context whose data event exists.
static VIRT_DEV_HANDLE* open_device_context(unsigned* channel)
{
    for (u_int32_t i = 0; i < _channel_set.num; ++i) {
        platform_device* family = _channel_set.ch[i].pf_dev;
        if (family == nullptr)
            continue;
        const struct device& dev0 = family->dev[0];
        if (dev0.handle != DEVICE_HANDLE_OPEN || dev0.userdata == nullptr)
            continue;
        auto* ctx = static_cast<VIRT_DEV_HANDLE*>(dev0.userdata);
        if (ctx->hEvtDataReady == nullptr || ctx->hEvtDataReady == VIRT_DEV_NO_EVENT)
            continue;
        *channel = i;
        return ctx;
    }
    return nullptr;
}

static void th_rxloop(void*)
{
    while (!_RX_EXIT_EN_.load()) {
        unsigned channel = 0;
        VIRT_DEV_HANDLE* ctx = open_device_context(&channel);
        if (ctx == nullptr) {
            // Nothing to wait on: pause instead of spinning.
            os_event_wait(_g_hEvtRxIdle, kIdlePauseMs);
            continue;
        }
        const int waited = os_event_wait(ctx->hEvtDataReady, _channel_config.u8WaitRxTimeOutSec * 1000u);
        if (_RX_EXIT_EN_.load())
            break;
        if (waited != OS_WAIT_SIGNALED)
            continue;
        os_event_reset(ctx->hEvtBufferReady);
        os_event_reset(ctx->hEvtCompleted);
        os_event_reset(ctx->hEvtDataReady);
        {
            os_cs_guard lock(_g_lck_push);
            deliver_locked(static_cast<const u_int8_t*>(ctx->pvBuffer), ctx->dwDataLength, channel, false);
            ctx->dwDataLength = 0;
        }
        os_event_set(ctx->hEvtCompleted);
        os_event_set(ctx->hEvtBufferReady);
    }
}

// Replaces the swap buffer by one of `size` bytes; the old one stays when
// the allocation fails.
static bool resize_swap_locked(u_int32_t size)
{
    auto* fresh = static_cast<u_int8_t*>(std::calloc(size, 1));
    if (fresh == nullptr)
        return false;
    std::free(_rx_buf);
    _rx_buf = fresh;
    _rx_buf_capacity = size;
    _channel_config.u16MaxRxSwapBufSize = static_cast<u_int16_t>(size);
    return true;
}

static IO_HANDLE_T _interface = {
    hal_channel_open,    // open: opens every device, starts the receive thread
    hal_channel_read,    // read: nothing to do
    hal_channel_write,   // write: to channel 0's driver, synchronously
    hal_channel_set,     // set: 205, 206; the rest to the driver
    hal_channel_get,     // get: 201, 203, 204; the rest to the driver
    hal_channel_suspend, // suspend: nothing to do
    hal_channel_resume,  // resume: nothing to do
    hal_channel_close,   // close: stops the thread, releases the swap
};

IO_HANDLE_T* hal_channel_register(lpfn_data_cb_t lpfn_data_cb, lpfn_event_cb_t lpfn_event_cb, unsigned int dwData)
{
    (void)dwData;
    for (platform_device_reg reg : _device_reg) {
        platform_device* family = reg(nullptr);
        if (family == nullptr)
            continue;
        for (u_int32_t j = 0; j < family->num_device && j < PLATFORM_DEVICE_MAX; ++j) {
            const struct device& dev = family->dev[j];
            if (_channel_set.num >= HAL_CHANNEL_MAX) {
                __cxx_utils_log_print(CXX_LOG_WARN, kTag, "[%s] no room for device id=%d,name=%s", __func__, dev.id,
                                      dev.name != nullptr ? dev.name : "");
                continue;
            }
            std::printf("hal_channel_register:::id=%d,name=%s\n", dev.id, dev.name != nullptr ? dev.name : "");
            std::fflush(stdout);
            _channel_set.ch[_channel_set.num] = {dev.id, static_cast<int>(j), family};
            ++_channel_set.num;
        }
    }
    _channel_set.lpfn_data_cb = lpfn_data_cb;
    _channel_set.lpfn_event_cb = lpfn_event_cb;
    // Created here rather than at open, so that a push or a swap resize
    // that comes before open finds its lock.
    if (_g_lck_push == nullptr)
        _g_lck_push = os_cs_create();
    if (_rx_buf == nullptr && _g_lck_push != nullptr) {
        os_cs_guard lock(_g_lck_push);
        resize_swap_locked(_channel_config.u16MaxRxSwapBufSize);
    }
    return &_interface;
}

int hal_channel_open(const unsigned int ch, unsigned int* pData_in)
{
    (void)ch;
    (void)pData_in;
    if (_g_lck_push == nullptr)
        _g_lck_push = os_cs_create();
    for (u_int32_t i = 0; i < _channel_set.num; ++i) {
        const hal_channel_t& c = _channel_set.ch[i];
        if (c.pf_dev == nullptr || c.pf_dev->ops == nullptr || c.pf_dev->ops->open == nullptr)
            continue;
        unsigned int in = 0;
        c.pf_dev->ops->open(&c.pf_dev->dev[c.dev_id], &in);
    }
    // The manager is opened once per load: after close the thread stays gone.
    if (_pth_chan_rxloop == nullptr && !_RX_EXIT_EN_.load()) {
        _g_hEvtRxIdle = os_event_create(1, 0);
        _pth_chan_rxloop = os_thread_start(th_rxloop, nullptr);
    }
    return 0;
}

int hal_channel_read(const u_int64_t ch, void* buf, unsigned int nbyte, unsigned int* pwData_out)
{
    (void)ch;
    (void)buf;
    (void)nbyte;
    (void)pwData_out;
    return 0;
}

int hal_channel_write(const u_int64_t ch, const void* buf, unsigned int nbyte, unsigned int* dwData, int bskip)
{
    (void)bskip;
    if (IsLogOutputAvaible(kTag, CXX_LOG_VERBOSE) && os_debug_output_listened())
        __cxx_utils_log_print(CXX_LOG_VERBOSE, kTag, "[%s] %s: dev_id=%d, ch_id=%d, buf=%p, nbyte=%u.", __func__,
                              __func__, -1, static_cast<int>(utag_portal_channel(ch)), buf, nbyte);
    const driver_ops* ops = channel0_ops();
    if (ops == nullptr || ops->write == nullptr)
        return E_ERROR;
    return ops->write(channel0_device(), buf, nbyte, dwData);
}

int hal_channel_set(const u_int64_t ch, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    // The session layer passes its trace threshold down. libportal has its
    // own copy of the trace functions, so it takes the threshold too (first,
    // so that this very call is traced under it), read as the session layer
    // reads it; the driver then gets the command as before.
    if (cmd == CMD_SESSION_SET_LOG_OUTPUT_LEVEL)
        CxSetLogPriority(lParam == 0 ? CXX_LOG_VERBOSE
                                     : (lParam > CXX_LOG_SILENT ? CXX_LOG_SILENT : static_cast<int>(lParam)));
    __cxx_utils_log_print(CXX_LOG_VERBOSE, kTag, "[%s] %s: cmd=0x%04X, wParam=0x%X, lParam=0x%X.", __func__, __func__,
                          cmd, static_cast<unsigned>(wParam), lParam);
    switch (cmd) {
    case CMD_CHANNEL_SET_RXTIMEOUT:
        return 0;
    case CMD_CHANNEL_SET_SWAPSIZE: {
        // The capacity is a 16-bit field: a larger size would leave it
        // smaller than the buffer (0 for 65536, and no chunk could move).
        if (lParam == 0 || lParam > 0xFFFFu || _g_lck_push == nullptr)
            return E_ERROR;
        os_cs_guard lock(_g_lck_push);
        return resize_swap_locked(lParam) ? 0 : E_ERROR;
    }
    default:
        break;
    }
    const unsigned channel = utag_portal_channel(ch);
    __cxx_utils_log_print(CXX_LOG_VERBOSE, kTag, "[%s] %s: cmd=0x%04X, dev_id=%d, ch_id=%d.", __func__, __func__, cmd,
                          traced_dev_id(channel), static_cast<int>(channel));
    const driver_ops* ops = channel0_ops();
    if (ops == nullptr || ops->set == nullptr)
        return E_ERROR;
    return ops->set(channel0_device(), cmd, wParam);
}

int hal_channel_get(const u_int64_t ch, const unsigned int cmd, uintptr_t wParam, unsigned int lParam)
{
    (void)lParam;
    const unsigned channel = utag_portal_channel(ch);
    __cxx_utils_log_print(CXX_LOG_VERBOSE, kTag, "[%s] %s: cmd=%d(0x%04X), dev_id=%d, ch_id=%d.", __func__, __func__,
                          cmd, cmd, traced_dev_id(channel), static_cast<int>(channel));
    switch (cmd) {
    case CMD_CHANNEL_GET_CHANCNT:
        return hal_channel_count();
    case CMD_CHANNEL_GET_ID:
        for (u_int32_t i = 0; i < _channel_set.num; ++i) {
            if (static_cast<uintptr_t>(static_cast<unsigned>(_channel_set.ch[i].ch_id)) == wParam)
                return static_cast<int>(i);
        }
        return 0;
    case CMD_CHANNEL_GET_PROTOCOL_ATTR: {
        const struct device* dev = channel0_device();
        return dev != nullptr ? static_cast<int>(dev->protocol_attr) : 0;
    }
    default:
        break;
    }
    const driver_ops* ops = channel0_ops();
    if (ops == nullptr || ops->get == nullptr)
        return E_ERROR;
    return ops->get(channel0_device(), cmd, reinterpret_cast<unsigned int*>(wParam));
}

int hal_channel_suspend(const unsigned int ch, const int state)
{
    (void)ch;
    (void)state;
    return 0;
}

int hal_channel_resume(const unsigned int ch)
{
    (void)ch;
    return 0;
}

int hal_channel_close(void)
{
    if (_RX_EXIT_EN_.exchange(true))
        return 0;
    // Wake the thread wherever it waits: its idle pause, or the data event
    // of the context it serves (manual-reset, so a signal given before the
    // wait begins is not missed).
    if (_g_hEvtRxIdle != nullptr)
        os_event_set(_g_hEvtRxIdle);
    for (u_int32_t i = 0; i < _channel_set.num; ++i) {
        platform_device* family = _channel_set.ch[i].pf_dev;
        if (family == nullptr || family->dev[0].handle != DEVICE_HANDLE_OPEN || family->dev[0].userdata == nullptr)
            continue;
        auto* ctx = static_cast<VIRT_DEV_HANDLE*>(family->dev[0].userdata);
        if (ctx->hEvtDataReady != nullptr && ctx->hEvtDataReady != VIRT_DEV_NO_EVENT)
            os_event_set(ctx->hEvtDataReady);
    }
    if (_pth_chan_rxloop != nullptr) {
        os_thread_join(_pth_chan_rxloop);
        _pth_chan_rxloop = nullptr; // the exit flag stays set: no second open
    }
    if (_g_hEvtRxIdle != nullptr) {
        os_event_delete(_g_hEvtRxIdle);
        _g_hEvtRxIdle = nullptr;
    }
    if (_g_lck_push != nullptr) {
        // The lock itself is kept: a host that still pushes finds no swap
        // buffer and its bytes are dropped, instead of entering a deleted lock.
        os_cs_guard lock(_g_lck_push);
        std::free(_rx_buf);
        _rx_buf = nullptr;
        _rx_buf_capacity = 0;
    }
    return 0;
}

int direct_push_rx_data_to_channel(struct device* dev, void* buf, unsigned int nbyte, unsigned int* pwData_out)
{
    (void)dev;
    (void)pwData_out;
    if (_g_lck_push == nullptr || buf == nullptr)
        return static_cast<int>(nbyte);
    os_cs_guard lock(_g_lck_push);
    deliver_locked(static_cast<const u_int8_t*>(buf), nbyte, 0, true);
    return static_cast<int>(nbyte);
}
