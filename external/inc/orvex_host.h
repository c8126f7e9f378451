/* The host API of the Orvex stack (liborvex_win32), for host applications
 * in C or C++.
 *
 * Order of use: Orvex_Stub_LibStartup, Orvex_Stub_RegisterCallback (opens
 * the whole stack), Orvex_Stub_SetHookDeviceWrite (connects the host's
 * transport), then any number of Orvex_Stub_SendData, Orvex_Stub_SetParam,
 * Orvex_Stub_GetParam and Orvex_Stub_NotifyReceivedData, and finally
 * Orvex_Stub_LibShutdown. The stack stays open until the process ends.
 *
 * The host supplies three functions, all called with the C calling
 * convention (their types come from the layer contract and the device
 * records included below):
 *  - the data callback (lpfn_data_cb_t), called on the session layer's
 *    receive thread with each received message, or a run of it: the tag
 *    (its id is the message number; 0 for bytes outside any frame), the
 *    bytes and their number, and the address of a data_attribute_t, except
 *    for a message of one packet, where it is the address of the packet's
 *    TASK_DESC_T. Bytes and record are valid only during the call; copy
 *    what you keep, and return soon: reception waits while it runs, so
 *    never send with waiting from inside it;
 *  - the event callback (lpfn_event_cb_t): registered, never called;
 *  - the write hook (hook_write): given every block of bytes the stack puts
 *    on the wire, from several threads at once and without a lock held; it
 *    sends or copies the block before it returns.
 *
 * Exports use the Win32 standard calling convention (ORVEX_STDCALL) under
 * undecorated names, at ordinals 1 to 8. */
#ifndef ORVEX_HOST_H
#define ORVEX_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "orvex_types.h"
#include "hal_interface.h"   /* UTAG, the callback types, the command numbers */
#include "platform_device.h" /* struct device, hook_read, hook_write */
#include "orvex_records.h"   /* PACKET_DESC, TASK_DESC_T, data_attribute_t */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Send options --------------------------------------------------------
 * Passed to Orvex_Stub_SendData, or null for the defaults (session framing
 * and physical framing, and the send waits for completion). The record is
 * read only when u32Size is 16 or 20; the two forms are read alike, the
 * 20-byte one merely carries u32Reserved. */
typedef struct _SendOption_ {
    u_int32_t u32Size;           /* 16 or 20; any other value: the record is ignored */
    u_int32_t u32SkipP1Protocol; /* non-zero, with u32SkipP2Protocol: no physical framing */
    u_int32_t u32SkipP2Protocol; /* non-zero: no session framing, acknowledgement or waiting */
    u_int32_t u32Wait;           /* non-zero: block until delivered or dropped, at most 300 s */
    u_int32_t u32Reserved;       /* 20-byte form only; not read */
} SendOption_T;

#define ORVEX_SEND_OPTION_SIZE 16u
#define ORVEX_SEND_OPTION_SIZE_EX 20u

/* ---- The eight exports ---------------------------------------------------
 * Every call before a successful Orvex_Stub_RegisterCallback returns 0. */

/* Loads libportal, where the virtual device lives. Returns 1. */
ORVEX_EXPORT int ORVEX_STDCALL Orvex_Stub_LibStartup(unsigned int dwReserved)
    ORVEX_BARE_SYMBOL(Orvex_Stub_LibStartup);

/* Releases this library's hold on libportal; the stack stays open. Does
 * nothing without a start-up, or a second time. */
ORVEX_EXPORT void ORVEX_STDCALL Orvex_Stub_LibShutdown(void)
    ORVEX_BARE_SYMBOL(Orvex_Stub_LibShutdown);

/* Set and get of a command (hal_interface.h lists the numbers): the result
 * is the stack's answer. wParam is pointer-sized, since a get may carry the
 * address of a word to fill there: 32 bits on Win32, 64 on 64-bit Linux.
 *
 * CMD_SESSION_SET_TXWINDOW (8) sets how many unacknowledged packets the
 * stack sends before it waits for the device's "ready": 1 to 64 (lParam),
 * default 4; any other value returns E_ERROR and keeps the window. Wider
 * windows help links with latency; keep 4 unless the device takes more.
 * CMD_SESSION_GET_SEND_RESULT (9) answers, for the calling thread, whether
 * its last send through the session protocol was delivered (1) or not (0);
 * Orvex_Stub_SendData already reports it for a send that waits.
 * CMD_SESSION_SET_TXTIMEOUTMS (11) sets the transmit time-out in
 * milliseconds, 1 to 65535; it replaces CMD_SESSION_SET_TXTIMEOUTSEC while
 * set, and 0 goes back to that. CMD_SESSION_SET_FASTRECOVERY (12), 0 (the
 * default) or 1, turns fast recovery on: the transmit time-out follows the
 * round trip measured on the device's acknowledgements (never below 40 ms,
 * never above the configured time-out, doubled on each expiry without
 * progress), and every window ends with a window notice, so a lost packet,
 * notice or "ready" costs a round trip or two instead of a time-out. Turn it
 * on for noisy links; a device that answers window notices as this stack
 * does needs nothing else. Other values return E_ERROR and change nothing.
 * CMD_SESSION_RESET_LINK (10), a set, tells the stack that the link was
 * reset: the host's transport went away and came back (a serial adapter
 * replugged, a TCP peer reconnected), or the device restarted. The stack
 * cannot see that on the wire. Every queued and in-flight message is
 * reported failed (a waiting send returns 0), what was received of the old
 * link and not yet delivered is dropped, and the next messages go out at
 * once. Returns E_OK. */
ORVEX_EXPORT int ORVEX_STDCALL Orvex_Stub_SetParam(unsigned int dwReserved, unsigned int cmd, uintptr_t wParam,
                                                   unsigned int lParam)
    ORVEX_BARE_SYMBOL(Orvex_Stub_SetParam);
ORVEX_EXPORT int ORVEX_STDCALL Orvex_Stub_GetParam(unsigned int dwReserved, unsigned int cmd, uintptr_t wParam,
                                                   unsigned int lParam)
    ORVEX_BARE_SYMBOL(Orvex_Stub_GetParam);

/* Registers the host's callbacks and opens the whole stack, once per
 * process. Returns E_OK once open, 0 if the stack could not be registered;
 * a further call while the stack is registered is refused with E_ERROR and
 * changes nothing (the first callbacks stay). */
ORVEX_EXPORT int ORVEX_STDCALL Orvex_Stub_RegisterCallback(lpfn_data_cb_t lpfn_data_cb, lpfn_event_cb_t lpfn_event_cb)
    ORVEX_BARE_SYMBOL(Orvex_Stub_RegisterCallback);

/* Installs the host's write hook (null removes it) and takes the virtual
 * device's read hook. Returns 1 if a read hook is held, else 0: before
 * Orvex_Stub_LibStartup, before registration, or without libportal. */
ORVEX_EXPORT int ORVEX_STDCALL Orvex_Stub_SetHookDeviceWrite(hook_write pfn_write)
    ORVEX_BARE_SYMBOL(Orvex_Stub_SetHookDeviceWrite);

/* Hands `nbyte` bytes received from the wire to the stack, on the caller's
 * thread; they have been taken when it returns. `dev` and `pwData_out` are
 * passed on unused (null will do). Returns 1, or 0 without a read hook (the
 * bytes are dropped). */
ORVEX_EXPORT int ORVEX_STDCALL Orvex_Stub_NotifyReceivedData(struct device* dev, void* buf, unsigned int nbyte,
                                                             unsigned int* pwData_out)
    ORVEX_BARE_SYMBOL(Orvex_Stub_NotifyReceivedData);

/* Sends `nbytes` bytes as message `id` (its low 13 bits) from the 6-byte
 * address pLocalMac to the 6-byte address pDestMac (either may be null:
 * zero). The bytes are copied before it returns.
 *
 * The stack sends the message's packets a window at a time and resends
 * every unacknowledged packet at each transmit time-out (5 s, command
 * CMD_SESSION_SET_TXTIMEOUTSEC). It drops the message once 30 s have passed
 * without progress, an acknowledgement of a packet not yet acknowledged
 * (checked at those time-outs); the time runs from when the stack first
 * sends the message, so a message queued behind another does not age. A
 * response that acknowledges nothing new changes nothing.
 *
 * With waiting (the default, or u32Wait non-zero, with session framing) the
 * call blocks until the stack has nothing left to send (every queued
 * message delivered or dropped), or at most 300 s. It returns 1 when the
 * device acknowledged every packet of this message, and 0 when the message
 * was dropped, the link was reset (CMD_SESSION_RESET_LINK), the stack was
 * closed or the 300 s ran out first. A message
 * whose id and pLocalMac are those of one still queued joins that message
 * and is not sent itself: 0.
 *
 * Without waiting, or without session framing, it returns 1 once the
 * message is queued or handed to the write hook; whether it arrives is not
 * reported.
 *
 * Either way it returns 0 when the stack refused the message: no room for
 * it (the transmit cache holds 1 MiB), a null buf with a non-zero size, or
 * id 0 with a null or zero pLocalMac (tag 0) while another message is
 * queued. */
ORVEX_EXPORT int ORVEX_STDCALL Orvex_Stub_SendData(unsigned int dwReserved, unsigned int id, const void* buf,
                                                   unsigned int nbytes, const u_int8_t* pLocalMac,
                                                   const u_int8_t* pDestMac, const SendOption_T* pOption)
    ORVEX_BARE_SYMBOL(Orvex_Stub_SendData);

/* MSVC's reference to a standard-call export is decorated (_name@N); the
 * import library names the export bare, so the decorated name is made an
 * alternate of the bare one. */
#if defined(_MSC_VER) && defined(_M_IX86)
#pragma comment(linker, "/alternatename:_Orvex_Stub_LibStartup@4=_Orvex_Stub_LibStartup")
#pragma comment(linker, "/alternatename:_Orvex_Stub_LibShutdown@0=_Orvex_Stub_LibShutdown")
#pragma comment(linker, "/alternatename:_Orvex_Stub_SetParam@16=_Orvex_Stub_SetParam")
#pragma comment(linker, "/alternatename:_Orvex_Stub_GetParam@16=_Orvex_Stub_GetParam")
#pragma comment(linker, "/alternatename:_Orvex_Stub_RegisterCallback@8=_Orvex_Stub_RegisterCallback")
#pragma comment(linker, "/alternatename:_Orvex_Stub_SetHookDeviceWrite@4=_Orvex_Stub_SetHookDeviceWrite")
#pragma comment(linker, "/alternatename:_Orvex_Stub_NotifyReceivedData@16=_Orvex_Stub_NotifyReceivedData")
#pragma comment(linker, "/alternatename:_Orvex_Stub_SendData@28=_Orvex_Stub_SendData")
#endif

/* Which record the data callback's dwData points at: non-zero for the
 * TASK_DESC_T of a one-packet message, 0 for a data_attribute_t (every other
 * delivery). Reads the first byte only: a descriptor starts with its packet
 * number, 0 for a one-packet message, and an attribute word with its flags,
 * never all 0 on this stack. Read the whole record only after deciding. */
static inline int orvex_delivery_is_one_packet(uintptr_t dwData)
{
    return *(const unsigned char*)dwData == 0;
}

/* ---- The exports as function pointers, for a host that looks them up by
 * name in the loaded library (GetProcAddress, dlsym). */
typedef int(ORVEX_STDCALL* Orvex_Stub_LibStartup_fn)(unsigned int dwReserved);
typedef void(ORVEX_STDCALL* Orvex_Stub_LibShutdown_fn)(void);
typedef int(ORVEX_STDCALL* Orvex_Stub_SetParam_fn)(unsigned int dwReserved, unsigned int cmd, uintptr_t wParam,
                                                   unsigned int lParam);
typedef int(ORVEX_STDCALL* Orvex_Stub_GetParam_fn)(unsigned int dwReserved, unsigned int cmd, uintptr_t wParam,
                                                   unsigned int lParam);
typedef int(ORVEX_STDCALL* Orvex_Stub_RegisterCallback_fn)(lpfn_data_cb_t lpfn_data_cb, lpfn_event_cb_t lpfn_event_cb);
typedef int(ORVEX_STDCALL* Orvex_Stub_SetHookDeviceWrite_fn)(hook_write pfn_write);
typedef int(ORVEX_STDCALL* Orvex_Stub_NotifyReceivedData_fn)(struct device* dev, void* buf, unsigned int nbyte,
                                                             unsigned int* pwData_out);
typedef int(ORVEX_STDCALL* Orvex_Stub_SendData_fn)(unsigned int dwReserved, unsigned int id, const void* buf,
                                                   unsigned int nbytes, const u_int8_t* pLocalMac,
                                                   const u_int8_t* pDestMac, const SendOption_T* pOption);

#ifdef __cplusplus
}
#endif

#if ORVEX_WIN32_ABI
ORVEX_STATIC_ASSERT(sizeof(SendOption_T) == 20, "send options: five 32-bit words");
#endif

#endif
