/* The channel manager: the bottom layer of the stack. Every device of the
 * registered device families becomes a channel; write, set and get go down
 * to a device driver, and received bytes go up to the physical layer's data
 * callback in chunks of at most one swap buffer, either pushed directly by a
 * driver in its caller's thread or handed over from a device context to the
 * manager's receive thread.
 *
 * Tags are read with the 11/5 split: the channel number is the top five
 * bits. Every operation is carried out on channel 0 whatever the tag says;
 * the decoded number only appears in the trace. */
#ifndef HAL_CHANNEL_H
#define HAL_CHANNEL_H

#include "hal_interface.h"
#include "platform_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room in the channel set. */
#define HAL_CHANNEL_MAX 8

/* Default swap capacity, which is the largest chunk handed up. */
#define HAL_CHANNEL_DEFAULT_SWAPSIZE 1024

typedef struct _hal_channel_ {
    int ch_id;               /* the device's id */
    int dev_id;              /* the device's index within its family */
    platform_device* pf_dev; /* its family */
} hal_channel_t;

typedef struct _hal_channel_set_ {
    u_int32_t num; /* channels in use */
    hal_channel_t ch[HAL_CHANNEL_MAX];
    lpfn_data_cb_t lpfn_data_cb;   /* the physical layer's data callback */
    lpfn_event_cb_t lpfn_event_cb; /* stored, never called */
} hal_channel_set_t;

typedef struct _channel_config_ {
    volatile u_int16_t u8WaitRxTimeOutSec;  /* receive thread's wait, seconds */
    volatile u_int16_t u16MaxRxSwapBufSize; /* swap capacity = largest chunk handed up */
} hal_channel_config_t;

/* Collects the device families, numbers the channels (registry order, then
 * device order; at most HAL_CHANNEL_MAX), stores the physical layer's
 * callbacks and allocates the swap buffer. Returns the operation table,
 * valid until close has returned. `dwData` is ignored. */
ORVEX_EXPORT IO_HANDLE_T* hal_channel_register(lpfn_data_cb_t lpfn_data_cb, lpfn_event_cb_t lpfn_event_cb,
                                               unsigned int dwData);

/* The operation table. `ch` of write, set and get is a tag. */
ORVEX_EXPORT int hal_channel_open(const unsigned int ch, unsigned int* pData_in);
ORVEX_EXPORT int hal_channel_read(const u_int64_t ch, void* buf, unsigned int nbyte, unsigned int* pwData_out);
/* Synchronous: the driver is done with `buf` when it returns. */
ORVEX_EXPORT int hal_channel_write(const u_int64_t ch, const void* buf, unsigned int nbyte, unsigned int* dwData,
                                   int bskip);
ORVEX_EXPORT int hal_channel_set(const u_int64_t ch, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
/* For commands passed to the driver, wParam is the address of a 32-bit
 * word to fill (or 0). */
ORVEX_EXPORT int hal_channel_get(const u_int64_t ch, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
ORVEX_EXPORT int hal_channel_suspend(const unsigned int ch, const int state);
ORVEX_EXPORT int hal_channel_resume(const unsigned int ch);
/* Stops the receive thread and releases the swap buffer. Later deliveries
 * are dropped. A second close returns 0 at once. */
ORVEX_EXPORT int hal_channel_close(void);

/* The direct push for drivers, in the caller's thread: hands all nbyte
 * bytes up in chunks and returns nbyte. `buf` may be reused when it
 * returns. `dev` and `pwData_out` are not used. */
ORVEX_EXPORT int direct_push_rx_data_to_channel(struct device* dev, void* buf, unsigned int nbyte,
                                                unsigned int* pwData_out);

#ifdef __cplusplus
}
#endif

#endif
