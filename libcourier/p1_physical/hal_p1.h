/* The physical service: the P1 layer object between the session layer above
 * and the channel layer below.
 *
 * Downwards it cuts every buffer the session layer writes into physical data
 * frames of at most u8packetsize payload bytes (the frames of one write reach
 * the channel layer back to back, never mixed with another writer's), paces
 * them with an optional flow control that the device releases by warning
 * frames, passes unframed buffers through, and turns three commands into
 * device control frames.
 *
 * Upwards, received chunks are stored in the cache "cache[dev->p1]"; the
 * layer's receive thread collects them into the swap buffer, lets the frame
 * codec find the frames, and hands frame payloads and stray bytes to the
 * session layer's data callback. */
#ifndef HAL_P1_H
#define HAL_P1_H

#include "hal_interface.h"
#include "p1_physical.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration; every field is read by other threads. */
typedef struct _p1_config_ {
    volatile u_int8_t u8packetsize;         /* largest payload of one data frame; never 0 */
    volatile u_int8_t u8WaitRxTimeOutSec;   /* receive thread's wait, seconds */
    volatile u_int8_t u8DevicconnectState;  /* 0: disconnected, framed writes are dropped */
    volatile u_int16_t u16MaxRxSwapBufSize; /* capacity of the receive swap buffer */
} hal_p1_config_t;

#define HAL_P1_DEFAULT_PACKETSIZE ORVEX_PHYSICAL_PACKET_SIZE

/* Device ids whose channel index g_deviceIdx holds. */
enum _E_CHANNEL_ID_ {
    CHANNEL_ID_EMU = 0,
    CHANNEL_ID_BASE_UART = 1,
    CHANNEL_ID_BT_UART = 2,
    CHANNEL_ID_RS232 = 3,
    CHANNEL_ID_USB_HID = 4,
    CHANNEL_ID_USB_CDC = 4,
    CHANNEL_ID_MAX = 5
};

/* For each device id, the channel index the channel layer reports for it
 * (filled at open). */
ORVEX_EXPORT extern signed char g_deviceIdx[CHANNEL_ID_MAX];

/* Stores the session layer's callbacks, registers with the channel layer,
 * opens the receive cache and allocates the swap buffer. Returns the
 * layer's operation table. `dwData` is ignored. */
ORVEX_EXPORT IO_HANDLE_T* hal_p1_register(lpfn_data_cb_t lpfn_p2_data_cb, lpfn_event_cb_t lpfn_p2_event_cb,
                                          unsigned int dwData);

/* ---- The operation table. The chan_id of read and write is a task tag. */

/* Starts the receive thread (first open only), fills g_deviceIdx and opens
 * the channel layer. Returns 0. */
ORVEX_EXPORT int hal_p1_open(const unsigned int chan_id, unsigned int* pData_in);
ORVEX_EXPORT int hal_p1_read(const u_int64_t chan_id, void* buf, unsigned int nbyte, unsigned int* pwData_out);
/* bskip 0: framed write; `dwData` is the address of the session layer's
 * TASK_DESC_T, whose u8DestMac is the frames' destination (required: -1
 * without it). Returns nbytes, also when the device is disconnected or a
 * frame fails. bskip non-zero: the bytes go to the channel layer unframed
 * and its result is returned. `buf` is the caller's; it is not kept. */
ORVEX_EXPORT int hal_p1_write(const u_int64_t chan_id, const void* buf, unsigned int nbytes, unsigned int* dwData,
                              int bskip);
/* Acts on 101 (0 is refused with -1), 102, 103, 104, 109, 198, 0xF001 and
 * 0xF002 (the receive cache's chunks and a kept frame start are dropped);
 * everything else goes to the channel layer. A swap size (103) that cannot
 * hold a kept frame start (271 bytes) plus the channel layer's largest
 * chunk, and a chunk size (206) that the swap could not hold that way, are
 * refused with -1 and change nothing. */
ORVEX_EXPORT int hal_p1_set(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
/* Passed to the channel layer. */
ORVEX_EXPORT int hal_p1_get(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
ORVEX_EXPORT int hal_p1_suspend(const unsigned int chan_id, const int state);
ORVEX_EXPORT int hal_p1_resume(const unsigned int chan_id);
/* Closes the channel layer, stops the receive thread (at once, not after
 * its wait), closes the receive cache and releases the swap buffer. The
 * layer is not opened again. */
ORVEX_EXPORT int hal_p1_close(void);

/* ---- The receive path. */

/* Registered with the channel layer: stores one received chunk in the
 * receive cache and wakes the receive thread. `buf` may be reused when it
 * returns. -1 when the cache refuses the receive task. A chunk that would
 * take the cache's unparsed bytes above 4 MiB is dropped (0); the drops are
 * counted and traced in one line once a chunk is stored again. */
ORVEX_EXPORT int p1_data_callback(const u_int64_t chan_id, const void* buf, const unsigned int nbytes,
                                  uintptr_t dwData);
/* Registered with the channel layer for its events: does nothing. */
ORVEX_EXPORT int p1_event_callback(const u_int64_t chan_id, const unsigned int wparam, const uintptr_t lparam,
                                   uintptr_t dwData);
/* Called by the frame codec on the receive thread: frame payloads and stray
 * bytes go to the session layer's data callback. */
ORVEX_EXPORT int p1_data_proxy_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes,
                                        uintptr_t dwData);
/* Called by the frame codec for control frames (`wparam` the TID, `lparam`
 * the address of the 8 record bytes): a warning frame (TID 20) releases one
 * paced data frame. The session layer's event callback is not called. */
ORVEX_EXPORT int p1_event_proxy_callback(const u_int64_t session_id, const unsigned int wparam,
                                         const uintptr_t lparam, uintptr_t dwData);


#ifdef __cplusplus
}
#endif

#endif
