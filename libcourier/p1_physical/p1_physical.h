/* Physical frames: the wire format, the device control records, the
 * builders and the receive process. Multi-byte fields are little-endian.
 *
 *   0  AB FE        start magic 0xFEAB
 *   2  SFrame_SD    bits 0-2 version (1), bits 3-7 frame type (data: 3)
 *   3  TID / L      control: device frame type number; data: payload length
 *   4  8 bytes      control: the device record; data: task tag (bytes 4-9
 *                   the destination address, 10-11 zero)
 *  12  L bytes      payload (data frames only)
 *  12+L CRC-16/XMODEM of bytes 2-11 only (the payload is not covered)
 *  14+L EF CF       end magic 0xCFEF
 */
#ifndef P1_PHYSICAL_H
#define P1_PHYSICAL_H

#include "frame_scan.h" /* the frame constants */
#include "hal_interface.h"
#include "orvex_records.h" /* TASK_DESC_T, the frame types */

#ifdef __cplusplus
extern "C" {
#endif

/* Device frame type numbers of control frames. */
enum _E_DATAFRAME_TID_ {
    eDF_TID_INIT = 0,
    eDF_TID_SETTING = 1,
    eDF_TID_CON = 2,
    eDF_TID_PIN = 3,
    eDF_TID_QUERY = 4,
    eDF_TID_QUERY_BASE_MAC = 5,
    eDF_TID_QUERY_BT_VERSION = 6,
    eDF_TID_CRADLE_SETTING = 9,
    eDF_TID_INFO = 16,
    eDF_TID_LOCAL_MAC = 17,
    eDF_TID_CUSTUM = 18,
    eDF_TID_LINK_EVENT = 19,
    eDF_TID_LOCAL_WARNNING = 20,
    eDF_TID_VERSION = 21,
    eDF_TID_NUM = 22
};

#pragma pack(push, 1)

/* Records with names ending in _IN_ are commands to the device, _OUT_
 * reports from it. Each is the 8 bytes at frame offset 4. */
struct _BT_SETTING_IN_ {
    u_int16_t u16MTUSize;
    u_int8_t u8TxPower;
    u_int8_t u8PowerMode;
    u_int8_t u8BTMode;
    u_int8_t u8BTLockLink;
    u_int8_t u8BTMultiLink;
    u_int8_t u8Param2;
};

struct _BT_CON_CMD_IN_ {
    u_int8_t u8CON_ID;
    u_int8_t u8Param0;
    u_int8_t u8TargetMac[6];
};

struct _BT_PIN_CMD_IN_ {
    u_int8_t u8PIN_ID;
    u_int8_t u8Param0;
    u_int8_t u8TargetMac[6];
};

struct _BT_QUERY_CMD_IN_ {
    u_int8_t u8ID;
    u_int8_t u8Param0;
    u_int8_t u8TargetMac[6];
};

struct _CRADLE_SETTING_IN_ {
    u_int8_t u8CradleConnect;
    u_int8_t u8Param0, u8Param1, u8Param2, u8Param3, u8Param4, u8Param5, u8Param6;
};

/* Bit-packed report, kept as its wire bytes (bit 0 is the least significant
 * bit of the byte, or of the little-endian word at bytes 6-7) rather than as
 * compiler bit-fields, whose order the compilers do not share. */
struct _BT_INFO_OUT_ {
    u_int8_t u8BrandFirmware;      /* bits 0-2 u8Brand, 3-7 u8FirmwareVer */
    u_int8_t u8MTUSize16B;         /* MTU in units of 16 bytes */
    u_int8_t u8TxPowerPacketSize;  /* bits 0-2 u8TxPower, 3-7 u8PacketSize1KB */
    u_int8_t u8Param0, u8Param1, u8Param2;
    u_int16_t u16State;            /* bits 0-1 u8PowerMode, 2-4 u8BTMode, 5 isConnected,
                                      6-9 u4ConChannel, 10-15 u8LeftMem10KB */
};

struct _BT_LOCAL_MAC_OUT_ {
    u_int8_t u8Mode;
    u_int8_t u8State;
    u_int8_t u8LocalMac[6];
};

struct _BT_VERSION_OUT_ {
    u_int8_t u8Version[8];
};

struct _BT_LINK_EVENT_OUT_ {
    u_int8_t u8LinkEvent;
    u_int8_t u8Reason;
    u_int8_t u8RemoteMac[6];
};

struct _BT_LOCAL_WARNNING_OUT_ {
    u_int8_t u8WARN_ID;
    u_int8_t u8Param0, u8Param1, u8Param2, u8Param3, u8Param4, u8Param5, u8Param6;
};

struct _FLOW_CTRL_FRAME_ {
    u_int8_t u8Mode;
    u_int8_t u8State;
    u_int8_t u8TargetMac[6];
};

/* The 8 record bytes of a physical frame. The session frame has a 4-byte
 * union of the same role (UFrame_DD); this one carries the physical prefix
 * so that both protocols' headers can be used together. */
typedef union _PHY_UFrame_DD_ {
    u_int64_t u64Tag;
    struct _BT_SETTING_IN_ tSetting;
    struct _BT_CON_CMD_IN_ tConCmd;
    struct _BT_PIN_CMD_IN_ tPinCmd;
    struct _BT_QUERY_CMD_IN_ tQueryCmd;
    struct _CRADLE_SETTING_IN_ tCradleSetting;
    struct _BT_INFO_OUT_ tInfo;
    struct _BT_LOCAL_MAC_OUT_ tLocalMac;
    struct _BT_VERSION_OUT_ tVersion;
    struct _BT_LINK_EVENT_OUT_ tLinkEvent;
    struct _BT_LOCAL_WARNNING_OUT_ tWarning;
    struct _FLOW_CTRL_FRAME_ tFlowCtrl;
    u_int8_t u8Raw[8];
} PHY_UFrame_DD;

/* A control frame. */
typedef struct _PHY_FRAME_T_ {
    u_int16_t u16StartMagic;
    u_int8_t SFrame_SD;   /* bits 0-2 u8ProtocolVer, bits 3-7 u8FrameType */
    u_int8_t UFrame_TYPE; /* u8CtrlFrameTID, or u8DataFrameLength of a data frame */
    PHY_UFrame_DD UFrame_DD;
    u_int16_t u16CRC;
    u_int16_t u16EndMagic;
} PHY_FRAME_T, *PPHY_FRAME_T;

#pragma pack(pop)

/* The receive buffer of the physical service and the bytes it holds. */
typedef struct _p1_swap_t_ {
    u_int8_t* rx_buf;
    u_int16_t rx_size;
} p1_swap_t;

/* The physical service's interface record (one static instance). The codec
 * reaches the handlers and the swap record through it; both stay the
 * service's. */
typedef struct _P1_INTERFACE_T_ {
    IO_HANDLE_T* io_handler; /* the channel layer's table */
    O_HANDLE_T* cb_handler;  /* data frames and stray bytes; control frames */
    p1_swap_t* p_Swap;       /* the swap; the codec keeps its rx_size */
} P1_INTERFACE_T;

/* Parses `len` bytes of the swap buffer received on channel `chan_id`
 * (0-7), handing frames and stray bytes to the interface's handlers.
 * Afterwards p_Swap->rx_size holds the unconsumed bytes, moved to the front
 * of the buffer. */
ORVEX_EXPORT void p1_packet_rx_process(const P1_INTERFACE_T* _interface, const int chan_id, const u_int8_t* buffer,
                                       const u_int16_t len);

/* Builds one control frame with device frame type `u8DataFrameTID` from the
 * fields of *pData that the type carries, and writes it to the channel
 * named by `session`. Returns the channel layer's write result. */
ORVEX_EXPORT int p1_packet_send_ctrlframe(const P1_INTERFACE_T* _interface, const u_int64_t session,
                                          const u_int8_t u8FrameType, const u_int8_t u8DataFrameTID,
                                          const PHY_UFrame_DD* pData);

/* Builds one data frame carrying `len` (at most 255) bytes to the address
 * in the TASK_DESC_T at `dwData`, and writes it. Returns -1 without sending
 * when the frame cannot be allocated, the length does not fit or there is
 * no descriptor; otherwise the channel layer's write result. */
ORVEX_EXPORT int p1_packet_send_dataframe(const P1_INTERFACE_T* _interface, const u_int64_t uTag,
                                          const u_int8_t* buffer, const u_int16_t len, const unsigned int* dwData);

/* Inside libcourier (not exported): the position of the frame start that the
 * receive process would keep back in these `len` bytes (the first candidate
 * that needs more bytes), or `len` when there is none. */
u_int32_t p1_packet_pending_start(const u_int8_t* buffer, u_int32_t len);

#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(sizeof(PHY_UFrame_DD) == 8, "8 record bytes");
ORVEX_STATIC_ASSERT(sizeof(PHY_FRAME_T) == 16, "a control frame is 16 bytes");
ORVEX_STATIC_ASSERT(offsetof(P1_INTERFACE_T, io_handler) == 0 &&
                        offsetof(P1_INTERFACE_T, cb_handler) == sizeof(void*) &&
                        offsetof(P1_INTERFACE_T, p_Swap) == 2 * sizeof(void*),
                    "three pointers in order");
#if ORVEX_WIN32_ABI
ORVEX_STATIC_ASSERT(sizeof(P1_INTERFACE_T) == 12 && offsetof(P1_INTERFACE_T, cb_handler) == 4 &&
                        offsetof(P1_INTERFACE_T, p_Swap) == 8,
                    "three 32-bit pointers");
ORVEX_STATIC_ASSERT(sizeof(p1_swap_t) == 8 && offsetof(p1_swap_t, rx_size) == 4, "swap record");
#endif

#endif
