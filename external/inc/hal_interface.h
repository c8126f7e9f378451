/* The layer contract: every layer (session, physical, channel) offers the
 * layer above a registration function taking two upward callbacks and
 * returning a table of eight operations, takes 64-bit task tags, and answers
 * numbered set/get commands. */
#ifndef HAL_INTERFACE_H
#define HAL_INTERFACE_H

#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the operations. */
enum _ENO_ { E_ERROR = -1, E_OK = 0, E_TIMEOUT = 2 };

/* ---- Task tag ---------------------------------------------------------
 * Eight bytes read as a little-endian 64-bit key: bytes 0-5 a device
 * address, then a 16-bit word holding a message number and a channel.
 * libcourier and libspool split that word 13/3 (id in bits 48-60, channel in
 * 61-63); libportal splits it 11/5 (id in bits 48-58, channel in 59-63).
 * Tags are read and built with the helpers below, never with bit-fields, so
 * the layout does not depend on the compiler. */
typedef struct TASK_t {
    u_int8_t u8localMac[6];
    u_int16_t u16IdChannel; /* see the helpers for the split */
} TASK_t;

typedef union _UTAG_ {
    u_int64_t key;
    TASK_t task;
} UTAG;

#define UTAG_MAC_MASK 0x0000FFFFFFFFFFFFull
#define UTAG_ID_MASK 0x1FFFu        /* 13/3 split */
#define UTAG_CHANNEL_MASK 0x7u
#define UTAG_PORTAL_ID_MASK 0x7FFu  /* 11/5 split */
#define UTAG_PORTAL_CHANNEL_MASK 0x1Fu

static inline u_int64_t utag_mac(u_int64_t key) { return key & UTAG_MAC_MASK; }
static inline unsigned utag_id(u_int64_t key) { return (unsigned)(key >> 48) & UTAG_ID_MASK; }
static inline unsigned utag_channel(u_int64_t key) { return (unsigned)(key >> 61) & UTAG_CHANNEL_MASK; }

static inline u_int64_t utag_with_id(u_int64_t key, unsigned id)
{
    return (key & ~((u_int64_t)UTAG_ID_MASK << 48)) | ((u_int64_t)(id & UTAG_ID_MASK) << 48);
}

static inline u_int64_t utag_with_channel(u_int64_t key, unsigned channel)
{
    return (key & ~((u_int64_t)UTAG_CHANNEL_MASK << 61)) | ((u_int64_t)(channel & UTAG_CHANNEL_MASK) << 61);
}

/* Address bytes 0-5 from `mac` (null: zero), then id and channel. */
static inline u_int64_t utag_make(const u_int8_t* mac, unsigned id, unsigned channel)
{
    u_int64_t key = 0;
    if (mac != NULL) {
        for (int i = 5; i >= 0; --i)
            key = (key << 8) | mac[i];
    }
    return utag_with_channel(utag_with_id(key, id), channel);
}

static inline void utag_copy_mac(u_int64_t key, u_int8_t mac[6])
{
    for (int i = 0; i < 6; ++i)
        mac[i] = (u_int8_t)(key >> (8 * i));
}

/* The channel layer's 11/5 reading of the same word. */
static inline unsigned utag_portal_id(u_int64_t key) { return (unsigned)(key >> 48) & UTAG_PORTAL_ID_MASK; }
static inline unsigned utag_portal_channel(u_int64_t key) { return (unsigned)(key >> 59) & UTAG_PORTAL_CHANNEL_MASK; }
static inline u_int64_t utag_portal_with_channel(u_int64_t key, unsigned channel)
{
    return (key & ~((u_int64_t)UTAG_PORTAL_CHANNEL_MASK << 59)) |
           ((u_int64_t)(channel & UTAG_PORTAL_CHANNEL_MASK) << 59);
}

/* ---- Upward callbacks ---------------------------------------------------
 * `buf` and any record passed by address are valid only during the call;
 * the callee copies what it keeps. Results are ignored by callers.
 * The words that carry addresses (dwData of the data callback; lparam and
 * dwData of the event callback) are pointer-sized: 32-bit words on Win32,
 * as Win32 hosts are built against, 64 bits wide on 64-bit Linux. */
typedef int(ORVEX_CDECL* lpfn_data_cb_t)(const u_int64_t tag, const void* buf, const unsigned int nbytes, uintptr_t dwData);
typedef int(ORVEX_CDECL* lpfn_event_cb_t)(const u_int64_t tag, const unsigned int wparam, const uintptr_t lparam,
                               uintptr_t dwData);

/* A protocol layer's own frame handlers, called by its frame codec. */
typedef struct _O_HANDLE_T_ {
    lpfn_data_cb_t lpfn_p2_data_cb;
    lpfn_event_cb_t lpfn_p2_event_cb;
} O_HANDLE_T;

/* ---- Operation table ------------------------------------------------------
 * Owned by the layer (a static object), valid until its close returns.
 * The wParam of set/get is pointer-sized: a get may carry the address of a
 * word to fill there. */
typedef struct _IO_HANDLE_T_ {
    int(ORVEX_CDECL* open)(const unsigned int handle, unsigned int* pData_in);
    int(ORVEX_CDECL* read)(const u_int64_t tag, void* buf, unsigned int nbyte, unsigned int* pwData_out);
    int(ORVEX_CDECL* write)(const u_int64_t tag, const void* buf, unsigned int nbytes, unsigned int* dwData, int bskip);
    int(ORVEX_CDECL* set)(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
    int(ORVEX_CDECL* get)(const u_int64_t uTag, const unsigned int cmd, uintptr_t wParam, unsigned int lParam);
    int(ORVEX_CDECL* suspend)(const unsigned int handle, const int state);
    int(ORVEX_CDECL* resume)(const unsigned int handle);
    int(ORVEX_CDECL* close)(void);
} IO_HANDLE_T;

/* ---- Command numbers ------------------------------------------------------ */
enum ECMD_SESSION {
    CMD_SESSION_START = 0,
    CMD_SESSION_SET_PACKETSIZE = 1,
    CMD_SESSION_SET_SND_RETRYTIMES = 2,
    CMD_SESSION_SET_TXTIMEOUTSEC = 3,
    CMD_SESSION_SET_RXTIMEOUTSEC = 4,
    CMD_SESSION_SET_LOG_OUTPUT_LEVEL = 5,
    CMD_SESSION_SET_DEVICE_CONNECT = 6,
    CMD_SESSION_END = 7,
    /* set: unacknowledged packets a send cycle puts on the wire, 1 to 64
     * (default 4); any other value is refused with E_ERROR. */
    CMD_SESSION_SET_TXWINDOW = 8,
    /* get, answered by the session layer: 1 if the calling thread's last
     * session-framed send was delivered before it returned, else 0. */
    CMD_SESSION_GET_SEND_RESULT = 9,
    /* set: the host's link was reset (its transport went away and came
     * back, or the device restarted). Every queued and in-flight message is
     * reported failed, partial receive state of the old link is dropped,
     * and the next messages go out at once. lParam is not read. */
    CMD_SESSION_RESET_LINK = 10,
    /* set: the transmit time-out in milliseconds, 1 to 65535; it replaces
     * CMD_SESSION_SET_TXTIMEOUTSEC while set, 0 goes back to it. */
    CMD_SESSION_SET_TXTIMEOUTMS = 11,
    /* set: fast recovery, 0 off (the default) or 1 on: the transmit time-out
     * follows the link's measured round trip, the configured one its
     * ceiling, and every send cycle ends with a window notice. */
    CMD_SESSION_SET_FASTRECOVERY = 12
};

enum ECMD_P1 {
    CMD_P1_START = 100,
    CMD_P1_SET_PACKETSIZE = 101,
    CMD_P1_SET_RXTIMEOUT = 102,
    CMD_P1_SET_SWAPSIZE = 103,
    CMD_P1_SET_DEVICE_CONNECT = 104,
    CMD_P1_SET_BTCONFIG = 105,
    CMD_P1_SET_BTCONNECT = 106,
    CMD_P1_SET_BTINFO = 107,
    CMD_P1_SET_BTLINKEVENT = 108,
    CMD_P1_SET_BTSENDCTRL = 109,
    CMD_GET_BASE_MAC = 150,
    CMD_GET_BT_RELEASE_VERSION = 151,
    CMD_EVENT_BT_STATUS = 180,
    CMD_EVENT_CRADLE_OUTINFO = 181,
    CMD_EVEN_OUT_CRADLE_MAC = 182,
    CMD_EVEN_OUT_BT_VERSION = 183,
    CMD_EVENT_CRADLE_SCANNERINFO = 198,
    CMD_SKIP_P2_PROTOCOL = 199,
    CMD_P1_END = 200
};

/* Switches the physical layer's send flow control (lParam non-zero: on). */
#define CMD_P1_SET_FLOWCTRL 0xF001u
/* Drops the physical layer's partial receive state (queued chunks, a kept
 * frame start): sent down by the session layer's CMD_SESSION_RESET_LINK. */
#define CMD_P1_RESET_LINK 0xF002u

/* The same physical numbers as the session layer names them. */
enum ECMD_PHYSICAL {
    CMD_PHYSICAL_START = 100,
    CMD_PHYSICAL_PACKETSIZE = 101,
    CMD_PHYSICAL_END = 105
};

/* 200 is both CMD_P1_END and CMD_CHANNEL_START. */
enum ECMD_CHANNEL {
    CMD_CHANNEL_START = 200,
    CMD_CHANNEL_GET_CHANCNT = 201,
    CMD_CHANNEL_GET_DEVNAME = 202,
    CMD_CHANNEL_GET_ID = 203,
    CMD_CHANNEL_GET_PROTOCOL_ATTR = 204,
    CMD_CHANNEL_SET_RXTIMEOUT = 205,
    CMD_CHANNEL_SET_SWAPSIZE = 206,
    CMD_CHANNEL_END = 207
};

#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(sizeof(UTAG) == 8, "a task tag is eight bytes");
#if ORVEX_WIN32_ABI
ORVEX_STATIC_ASSERT(sizeof(IO_HANDLE_T) == 32, "eight 32-bit function pointers");
ORVEX_STATIC_ASSERT(sizeof(O_HANDLE_T) == 8, "two 32-bit function pointers");
ORVEX_STATIC_ASSERT(sizeof(lpfn_data_cb_t) == 4 && sizeof(uintptr_t) == 4, "32-bit words on Win32");
#endif

#endif
