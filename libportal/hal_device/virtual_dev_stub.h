/* The virtual device: the stack's only device driver. It has no transport
 * of its own; the host supplies one through two hooks, exchanged by
 * virt_dev_injector. Bytes the stack writes go, in the writer's thread, to
 * the host's write hook; bytes the host receives go in through the read hook
 * and straight up the channel manager's direct push. */
#ifndef VIRTUAL_DEV_STUB_H
#define VIRTUAL_DEV_STUB_H

#include "os.h"
#include "platform_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A context field without an event holds this marker. */
#define VIRT_DEV_NO_EVENT ((os_event_t*)(~(uintptr_t)0))

/* The device context (one static instance). The three manual-reset events
 * and the two data fields are the device side of the channel manager's
 * receive-thread hand-over; this device's read hook pushes directly and
 * does not use them. */
typedef struct virt_dev_context {
    os_event_t* hEvtBufferReady; /* signalled while the buffer may be filled */
    os_event_t* hEvtDataReady;   /* signalled when data has been placed */
    os_event_t* hEvtCompleted;   /* signalled when all placed data is delivered */
    hook_read hook_read_proc;    /* handed to the host */
    hook_write hook_write_proc;  /* the host's; null: none installed */
    void* pvBuffer;              /* the placed data */
    u_int32_t dwBufferCapacity;  /* size of a buffer the context owns; 0: none */
    u_int32_t dwDataLength;      /* placed bytes not yet delivered */
} VIRT_DEV_HANDLE;

/* The family registration function listed in the channel manager's
 * registry: makes the read hook available and returns the family of one
 * device. `pData_in` is ignored. */
ORVEX_EXPORT platform_device* virt_dev_device_register(unsigned int* pData_in);

/* Stores the read hook at *p_pfn_read (when that address is not null; the
 * hook is null before registration) and installs pfn_write as the write
 * hook (null removes it). Returns 0. Standard calling convention, exported
 * under its bare name. */
ORVEX_EXPORT int ORVEX_STDCALL virt_dev_injector(hook_read* p_pfn_read, hook_write pfn_write);

/* The read hook: hands all nbyte bytes up in the calling thread and returns
 * nbyte. The host may reuse `buf` when it returns. */
int on_device_received_data(struct device* dev, void* buf, unsigned int nbyte, unsigned int* pwData_out);

#ifdef __cplusplus
}
#endif

#if ORVEX_WIN32_ABI
ORVEX_STATIC_ASSERT(sizeof(VIRT_DEV_HANDLE) == 32, "device context keeps its Win32 layout");
#endif

#endif
