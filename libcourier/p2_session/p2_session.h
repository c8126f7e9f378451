/* Session frames: records, frame types, the codec's builders and receive
 * process. Multi-byte fields are little-endian.
 *
 *   0    CC AA        start magic 0xAACC
 *   2    SFrame_SD    bits 0-2 version (1), bits 3-7 frame type (0-2 control, 3 data)
 *   3    u8DDOffset   control: 12 (offset of UFrame_DD); data: 16 (offset of the payload)
 *   4    UFrame_TYPE  control: u16CtrlFrameTID; data: u16DataLength L
 *   6    PACKET_DESC  packet number, packet count, task number
 *  12    UFrame_DD    control: PACKET_RESPONE_T; data: u32TaskDataSize
 *  16    L bytes      payload (data frames only)
 *  16+L  CRC-16 (initial value 0x1D0F) of bytes 2 to 15+L
 *  18+L  FF EE        end magic 0xEEFF
 */
#ifndef P2_SESSION_H
#define P2_SESSION_H

#include "frame_scan.h" /* the frame constants, control numbers and statuses */
#include "hal_interface.h"
#include "orvex_records.h" /* PACKET_DESC, TASK_DESC_T, the frame types */

#ifdef __cplusplus
extern "C" {
#endif

#define P2_SWAP_SIZE ORVEX_SESSION_SWAP_SIZE

#pragma pack(push, 1)

/* The response carried by a control frame. */
typedef struct _PACKET_RESPONE_T_ {
    u_int8_t u8Status;
    u_int8_t u8Reason;
    u_int8_t u8Param0;
    u_int8_t u8Param1;
} PACKET_RESPONE_T;

/* Frame bytes 12-15. */
typedef union _UFrame_DD_ {
    u_int32_t u32TaskDataSize;
    PACKET_RESPONE_T PacketRespone;
} UFrame_DD;

/* Frame bytes 4-5. */
typedef union _UFrame_TYPE_ {
    u_int16_t u16CtrlFrameTID;
    u_int16_t u16DataLength;
} UFrame_TYPE;

/* A frame without its payload: a whole control frame, or the header of a
 * data frame (whose CRC and end magic follow the payload). */
typedef struct _SESSION_FRAME_T_ {
    u_int16_t u16StartMagic;
    u_int8_t SFrame_SD; /* bits 0-2 u8ProtocolVer, bits 3-7 u8FrameType */
    u_int8_t u8DDOffset;
    UFrame_TYPE UFrame_TYPE;
    PACKET_DESC SPacket_DESC;
    UFrame_DD UFrame_DD;
    u_int16_t u16CRC;
    u_int16_t u16EndMagic;
} SESSION_FRAME_T, *PSESSION_FRAME_T;

#pragma pack(pop)

/* The receive engine's parser swap: the bytes waiting to be parsed. */
typedef struct _p2_swap_t_ {
    u_int8_t rx_buf[P2_SWAP_SIZE];
    u_int16_t rx_size; /* bytes held, from rx_buf[0] */
} p2_swap_t;

/* The cache's queue object and the session configuration, by address only
 * (dll_cache.h and hal_p2.h). */
struct _T_QUEUE_;
struct _p2_config_;

/* The session layer's interface record (one static instance), handed to
 * every codec function. */
typedef struct _P2_INTERFACE_T_ {
    IO_HANDLE_T* io_handler;     /* the physical layer's table */
    O_HANDLE_T* cb_handler;      /* data frames and stray bytes; control frames and receipts */
    p2_swap_t* p2_Swap;          /* the parser swap; the codec keeps its rx_size */
    struct _T_QUEUE_* cache;     /* not used by the codec */
    struct _p2_config_* pconfig; /* hal_p2_config_t; the codec reads u16PacketSize */
} P2_INTERFACE_T;

/* Parses the `len` bytes at `buffer` (the swap's rx_buf) received on the
 * receive task `session`, handing frames and stray bytes to the interface's
 * handlers (buffers and records passed up are valid only during the call).
 * A good data frame goes to the data handler first; its answer decides the
 * receipt: 0, it took the payload and the codec raises the receipt
 * (E_RX_RECV_SUCCESS) to the event handler; 1, it took the payload and has
 * acknowledged it itself; anything else, it did not take it and no receipt
 * goes out, so that the peer sends it again. Afterwards p2_Swap->rx_size
 * holds the unconsumed bytes, moved to the front of the buffer. */
ORVEX_EXPORT void p2_packet_recv_process(const P2_INTERFACE_T* _interface, const u_int64_t session,
                                         const u_int8_t* buffer, const u_int16_t len);

/* Builds one control frame of type u8FrameType and number u8DataFrameTID
 * for the packet described by pPack, and writes it through the physical
 * layer with pPack as the extra word (its u8DestMac is the destination).
 * The response *pData goes in only for E_RESPONE. Returns the physical
 * write's result, or E_ERROR without sending when pPack (or, for E_RESPONE,
 * pData) is missing. */
ORVEX_EXPORT int p2_packet_send_ctrlframe(const P2_INTERFACE_T* _interface, const u_int64_t session,
                                          const u_int8_t u8FrameType, const u_int8_t u8DataFrameTID,
                                          const union _UFrame_DD_* pData, const struct _TASK_DESC_* pPack);

/* Builds one data frame carrying `len` bytes of `buffer` for the packet
 * described by the TASK_DESC_T at `dwData`, and writes it through the
 * physical layer with `dwData` as the extra word. Returns -1 without sending
 * when the frame cannot be allocated or there is no descriptor; otherwise
 * the physical write's result. The caller keeps its buffer. */
ORVEX_EXPORT int p2_packet_send_dataframe(const P2_INTERFACE_T* _interface, const u_int64_t session,
                                          const u_int8_t* buffer, const u_int16_t len, const unsigned int* dwData);

#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(sizeof(PACKET_RESPONE_T) == 4 && sizeof(UFrame_DD) == 4, "4 record bytes");
ORVEX_STATIC_ASSERT(offsetof(SESSION_FRAME_T, SPacket_DESC) == 6 && offsetof(SESSION_FRAME_T, UFrame_DD) == 12 &&
                        offsetof(SESSION_FRAME_T, u16CRC) == 16 && sizeof(SESSION_FRAME_T) == 20,
                    "a control frame is 20 bytes");
ORVEX_STATIC_ASSERT(offsetof(p2_swap_t, rx_size) == P2_SWAP_SIZE, "rx_size follows the buffer");
ORVEX_STATIC_ASSERT(UTAG_ID_MASK == ORVEX_MESSAGE_ID_MAX, "the tag's id field holds every message number");
#if ORVEX_WIN32_ABI
ORVEX_STATIC_ASSERT(sizeof(P2_INTERFACE_T) == 20, "five 32-bit pointers");
#endif

#endif
