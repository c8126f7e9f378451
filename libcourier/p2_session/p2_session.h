/* Session frames: records, frame types, the codec's builders and receive
 * process. */
#ifndef P2_SESSION_H
#define P2_SESSION_H

#include "hal_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame types: 0-3 travel on the wire, the others are classifier results.
 * Shared by both protocol layers' classifiers. */
enum _E_FRAME_TYPE_ {
    eFrameType_INIT = -1,
    eFrameType_Ctrl = 0,
    eFrameType_Respone = 1,
    eFrameType_Event = 2,
    eFrameType_Data = 3,
    eFrameType_DataFrameBad = 4,
    eFrameType_unkown = 5,
    eFrameType_Undefined = 6,
    eFrameType_DataNotEnough = 7,
    eFrameType_NUM = 8
};

/* Packet number, packet count and task number, as in frame bytes 6-11. */
typedef struct _PACKET_DESC_ {
    u_int16_t u16PacketID;
    u_int16_t u16PacketCnt;
    u_int16_t u16TaskID;
} PACKET_DESC;

/* What a sender gives for a data frame; the physical layer reads
 * u8DestMac as the destination of its frames. In-memory record. */
typedef struct _TASK_DESC_ {
    PACKET_DESC tPktDesc;
    u_int32_t u32TaskDataSize;
    u_int8_t u8DestMac[6];
} TASK_DESC_T;

#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(sizeof(PACKET_DESC) == 6, "PACKET_DESC");
ORVEX_STATIC_ASSERT(offsetof(TASK_DESC_T, u32TaskDataSize) == 8 && offsetof(TASK_DESC_T, u8DestMac) == 12 &&
                        sizeof(TASK_DESC_T) == 20,
                    "TASK_DESC_T keeps its Win32 layout on every platform");

#endif
