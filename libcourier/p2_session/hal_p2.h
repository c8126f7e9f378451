/* The session layer: the records it shares with the host API and the host,
 * and its exported functions (its configuration is in hal_p2_config.h).
 *
 * The layer cuts each message into numbered packets of one task, sends them
 * in windows with an acknowledgement per packet and resends what is not
 * acknowledged; received frames are acknowledged at once, multi-packet tasks
 * reassembled and handed to the host's data callback. */
#ifndef HAL_P2_H
#define HAL_P2_H

#include "hal_p2_config.h"
#include "orvex_records.h" /* data_attribute_t */
#include "p2_session.h"
#include "platform_device.h" /* the protocol attribute bits of a channel */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records shared with the host API and the host -------------------- */

/* Options of one session write, passed by address in the extra word of
 * write. Shared with the host API, which fills one per send: the field order
 * and sizes are fixed, natural alignment. */
typedef struct _write_param_ {
    u_int8_t bSkipP2Protocol;    /* non-zero: no session framing, cache, acknowledgement or waiting */
    u_int8_t bSkipP1Protocol;    /* skip path only: non-zero, no physical framing either */
    u_int8_t u8Priority;         /* not read; every transmit task has priority 2 */
    u_int8_t uDestMac[8];        /* destination address in the first 6 bytes */
    u_int8_t bwait;              /* session path: block until the transmit thread finds nothing left to send */
    u_int16_t u16PacketSize;     /* non-zero: becomes the configured packet size, persistently */
    u_int8_t bEnableFlowControl; /* physical flow control for the duration of this write */
} WriteParam_T;

/* ---- The session service ------------------------------------------------- */

/* Stores the host's callbacks (null: deliveries are skipped), registers the
 * physical layer below with the session layer's intake (on the first call
 * only: the layers below register once per load), and returns the session
 * layer's operation table. Nothing is started; `dwData` is ignored. */
ORVEX_EXPORT IO_HANDLE_T* hal_p2_register(lpfn_data_cb_t lpfn_p2_data_cb, lpfn_event_cb_t lpfn_p2_event_cb,
                                          unsigned int dwData);

/* Creates the locks, events and caches, starts the receive and transmit
 * threads and opens the physical layer. A second open while open changes
 * nothing. E_OK; E_ERROR before registration, after a close (the stack is
 * opened once per load) or when the layer's resources cannot be had. */
ORVEX_EXPORT int hal_p2_open(const unsigned int handle, unsigned int* pData_in);
/* Passed to the physical layer; 0. */
ORVEX_EXPORT int hal_p2_read(const u_int64_t session_id, void* buf, unsigned int nbyte, unsigned int* pwData_out);
/* Sends `nbytes` at `buf` to the tag's peer; `dwData` is the address of a
 * WriteParam_T. Session path: the message is queued as one task (the bytes
 * are copied), and the result is the transmit state (0 nothing left to
 * send, 2 device not connected, 255 not yet known), after waiting when the
 * options ask for it; whether the message itself was delivered by then is
 * kept for CMD_SESSION_GET_SEND_RESULT. Skip path: E_OK once every packet
 * has been handed to the physical layer. E_ERROR for missing options, a
 * null `buf` with non-zero `nbytes`, more packets than a frame can number,
 * or a message the transmit cache cannot hold. `bSkipProtocol` is only
 * traced. */
ORVEX_EXPORT int hal_p2_write(const u_int64_t task_id, const void* buf, unsigned int nbytes, unsigned int* dwData,
                              int bSkipProtocol);
/* Commands 1-4 store a setting (a packet size of 0 is refused with
 * E_ERROR), 5 sets the log level, 6 the device's connection state; these
 * two are passed down as well. 8 sets the transmit window (1 to 64, else
 * E_ERROR and the window kept). Every other number goes to the physical
 * layer unchanged. */
ORVEX_EXPORT int hal_p2_set(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
/* CMD_SESSION_GET_SEND_RESULT is answered here, for the calling thread;
 * every other number is passed to the physical layer. */
ORVEX_EXPORT int hal_p2_get(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
ORVEX_EXPORT int hal_p2_suspend(const unsigned int handle, const int state);
ORVEX_EXPORT int hal_p2_resume(const unsigned int handle);
/* Stops both threads (a waiting write is released), closes the physical
 * layer and the caches and releases the locks and events. A second close
 * returns E_OK at once. */
ORVEX_EXPORT int hal_p2_close(void);

/* ---- The transmit engine --------------------------------------------------- */

/* The session layer's event handler: `wparam` an event or control-frame
 * number (low 16 bits), `lparam` the address of a PACKET_RESPONE_T, `dwData`
 * that of a PACKET_DESC (alone or heading a TASK_DESC_T). Consumes the
 * peer's responses and answers the peer's packets and notices. 0. */
ORVEX_EXPORT int session_event_proxy_callback(const u_int64_t session_id, const unsigned int wparam,
                                              const uintptr_t lparam, uintptr_t dwData);
/* Window notice of the transmit thread: announces to the peer named by
 * pTaskDesc->u8DestMac that a window of Session's task has been sent. */
ORVEX_EXPORT int Notify_Recv_OnePartSndCompleteEx(u_int64_t Session, const TASK_DESC_T* pTaskDesc);
/* The same notice with an empty record, to the peer of Session. */
ORVEX_EXPORT int Notify_Recv_OnePartSndComplete(u_int64_t Session);
/* Tells the peer of Session that this side is ready for its next window. */
ORVEX_EXPORT int Notify_SendNextPartData(u_int64_t Session);

/* ---- The receive engine -------------------------------------------------- */

/* The physical layer's upward data callback: queues one received chunk per
 * tag and wakes the receive thread. `buf` may be reused when it returns.
 * 0; -1 when the receive task cannot be created. `dwData` is ignored. */
ORVEX_EXPORT int input_data_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes,
                                     uintptr_t dwData);
/* The physical layer's upward event callback: passed to the host's event
 * callback unchanged; its result. */
ORVEX_EXPORT int input_event_callback(const u_int64_t session_id, const unsigned int wparam, const uintptr_t lparam,
                                      uintptr_t dwData);
/* The session data handler, called by the frame codec on the receive
 * thread for each good data frame (`dwData` the address of its TASK_DESC_T)
 * and each run of stray bytes (`dwData` 0). 0; -1 when a multi-packet task
 * cannot be reassembled. */
ORVEX_EXPORT int session_data_proxy_callback(const u_int64_t session_id, const void* buf, const unsigned int nbytes,
                                             uintptr_t dwData);

#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(offsetof(WriteParam_T, bSkipP1Protocol) == 1 && offsetof(WriteParam_T, u8Priority) == 2 &&
                        offsetof(WriteParam_T, uDestMac) == 3 && offsetof(WriteParam_T, bwait) == 11 &&
                        offsetof(WriteParam_T, u16PacketSize) == 12 &&
                        offsetof(WriteParam_T, bEnableFlowControl) == 14 && sizeof(WriteParam_T) == 16,
                    "WriteParam_T keeps its Win32 layout on every platform");

#endif
