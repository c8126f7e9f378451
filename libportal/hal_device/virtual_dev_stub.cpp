// The virtual device: a family of one device whose transport is the host's
// pair of hooks.
#include "virtual_dev_stub.h"

#include <cstdlib>

#include "hal_channel.h"
#include "log.h"
#include "os.h"
#include "shared_word.h"

static const char* const kTag = "HAL/VDEV";

static VIRT_DEV_HANDLE g_hVirtDevCtx = {
    VIRT_DEV_NO_EVENT, VIRT_DEV_NO_EVENT, VIRT_DEV_NO_EVENT, nullptr, nullptr, nullptr, 0, 0,
};

// The hooks may be exchanged while other threads send or receive: each is a
// shared word that hands over the host's hook (and what it set up for it).

static int virt_dev_open(struct device* dev, unsigned int* pData_in)
{
    (void)pData_in;
    // Opening again creates no second set of events.
    if (g_hVirtDevCtx.hEvtBufferReady == VIRT_DEV_NO_EVENT) {
        g_hVirtDevCtx.hEvtBufferReady = os_event_create(1, 0);
        os_event_set(g_hVirtDevCtx.hEvtBufferReady);
    }
    if (g_hVirtDevCtx.hEvtDataReady == VIRT_DEV_NO_EVENT)
        g_hVirtDevCtx.hEvtDataReady = os_event_create(1, 0);
    if (g_hVirtDevCtx.hEvtCompleted == VIRT_DEV_NO_EVENT)
        g_hVirtDevCtx.hEvtCompleted = os_event_create(1, 0);
    ORVEX_WORD_PUBLISH(g_hVirtDevCtx.hook_read_proc, &on_device_received_data);
    g_hVirtDevCtx.dwDataLength = 0;
    g_hVirtDevCtx.pvBuffer = nullptr;
    g_hVirtDevCtx.dwBufferCapacity = 0;
    if (dev != nullptr) {
        dev->handle = DEVICE_HANDLE_OPEN;
        dev->userdata = &g_hVirtDevCtx;
    }
    return 0;
}

static int virt_dev_read(struct device* dev, void* buf, unsigned int nbyte, unsigned int* pwData_out)
{
    (void)dev;
    (void)buf;
    (void)nbyte;
    (void)pwData_out;
    return 0;
}

static int virt_dev_write(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData)
{
    if (IsLogOutputAvaible(kTag, CXX_LOG_VERBOSE) && os_debug_output_listened())
        __cxx_utils_log_print(CXX_LOG_VERBOSE, kTag, "[%s] [libportal] %s: buf = %p, nbyte = %u.", __func__, __func__,
                              buf, nbyte);
    const hook_write hook = ORVEX_WORD_ACQUIRE(g_hVirtDevCtx.hook_write_proc);
    if (hook == nullptr)
        return E_ERROR;
    return hook(dev, buf, nbyte, dwData);
}

static int virt_dev_set(struct device* dev, const unsigned int id, const uintptr_t in_dwData)
{
    (void)dev;
    (void)id;
    (void)in_dwData;
    return 0;
}

// Answers every command with 0 and writes nothing to the out-word.
static int virt_dev_get(struct device* dev, const unsigned int id, unsigned int* out_dwData)
{
    (void)dev;
    (void)id;
    (void)out_dwData;
    return 0;
}

static int virt_dev_suspend(struct device* dev, const int state)
{
    (void)dev;
    (void)state;
    return 0;
}

static int virt_dev_resume(struct device* dev)
{
    (void)dev;
    return 0;
}

static void close_event(os_event_t** ev)
{
    if (*ev != VIRT_DEV_NO_EVENT) {
        if (*ev != nullptr)
            os_event_delete(*ev);
        *ev = VIRT_DEV_NO_EVENT;
    }
}

static int virt_dev_close(struct device* dev)
{
    (void)dev;
    close_event(&g_hVirtDevCtx.hEvtBufferReady);
    close_event(&g_hVirtDevCtx.hEvtDataReady);
    close_event(&g_hVirtDevCtx.hEvtCompleted);
    if (g_hVirtDevCtx.pvBuffer != nullptr && g_hVirtDevCtx.dwBufferCapacity != 0) {
        std::free(g_hVirtDevCtx.pvBuffer);
        g_hVirtDevCtx.pvBuffer = nullptr;
        g_hVirtDevCtx.dwBufferCapacity = 0;
    }
    return 0;
}

static driver_ops virt_dev_ops = {
    virt_dev_open,    // open: events, read hook, device marked open
    virt_dev_read,    // read: nothing to do
    virt_dev_write,   // write: to the host's write hook
    virt_dev_set,     // set: accepts everything, returns 0
    virt_dev_get,     // get: answers 0, writes nothing
    virt_dev_suspend, // suspend: nothing to do
    virt_dev_resume,  // resume: nothing to do
    virt_dev_close,   // close: releases the events
};

// The device's name is a label only: nothing is opened under it.
static platform_device virt_dev_dev = {
    "virtual_dev_class",
    1,
    {
        {"\\\\.\\pipe\\orvex_virt_serialport_0", 0, E_TYPE_VIRTUAL,
         E_TX_PURE | E_TX_P1 | E_TX_P2 | E_RX_PURE | E_RX_P1 | E_RX_P2, 0, 0, nullptr, nullptr, 0, &g_hVirtDevCtx},
    },
    &virt_dev_ops,
};

platform_device* virt_dev_device_register(unsigned int* pData_in)
{
    (void)pData_in;
    ORVEX_WORD_PUBLISH(g_hVirtDevCtx.hook_read_proc, &on_device_received_data);
    return &virt_dev_dev;
}

int ORVEX_STDCALL virt_dev_injector(hook_read* p_pfn_read, hook_write pfn_write)
{
    if (p_pfn_read != nullptr)
        *p_pfn_read = ORVEX_WORD_ACQUIRE(g_hVirtDevCtx.hook_read_proc);
    ORVEX_WORD_PUBLISH(g_hVirtDevCtx.hook_write_proc, pfn_write);
    return 0;
}

int on_device_received_data(struct device* dev, void* buf, unsigned int nbyte, unsigned int* pwData_out)
{
    return direct_push_rx_data_to_channel(dev, buf, nbyte, pwData_out);
}
