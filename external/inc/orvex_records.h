/* Records that several layers and the host share: the packet and task
 * descriptors of the session layer (the physical layer reads the
 * destination address from the task descriptor, the host receives both with
 * one-packet messages), the attribute word of the host's data callback, and
 * the frame types both protocol codecs classify into. In-memory records,
 * natural alignment, their Win32 layout asserted below. For C and C++. */
#ifndef ORVEX_RECORDS_H
#define ORVEX_RECORDS_H

#include <stddef.h>

#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame types: 0-3 travel on the wire, the others are classifier results.
 * Both classifiers rely on the order: every frame kind is at most
 * eFrameType_Data, every verdict that is no frame lies above it. */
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

/* Packet number, packet count and message (task) number of a packet, as in
 * session frame bytes 6-11. */
typedef struct _PACKET_DESC_ {
    u_int16_t u16PacketID;
    u_int16_t u16PacketCnt;
    u_int16_t u16TaskID;
} PACKET_DESC;

/* What a sender gives for a data frame; the physical layer reads u8DestMac
 * as the destination of its frames. For a one-packet message handed to the
 * host, u32TaskDataSize is its length. */
typedef struct _TASK_DESC_ {
    PACKET_DESC tPktDesc;
    u_int32_t u32TaskDataSize;
    u_int8_t u8DestMac[6];
} TASK_DESC_T;

/* The attribute word handed to the host by address with every delivery
 * except that of a one-packet message (whose fourth argument is the
 * packet's TASK_DESC_T). Bit-fields from the least significant bit of the
 * first byte. Valid during the data callback only. */
typedef struct _data_attribute_ {
    u_int8_t u8SupportCRC : 1;
    u_int8_t u8SupportP1 : 1;
    u_int8_t u8SupportP2 : 1;
    u_int8_t u8MoreData : 1; /* always 0 */
    u_int8_t u8Reserve : 4;
    u_int32_t u32TotalTaskDataSize; /* the whole message's size; 0 for bytes outside any frame */
} data_attribute_t;

#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(sizeof(PACKET_DESC) == 6 && offsetof(PACKET_DESC, u16PacketCnt) == 2 &&
                        offsetof(PACKET_DESC, u16TaskID) == 4,
                    "PACKET_DESC");
ORVEX_STATIC_ASSERT(offsetof(TASK_DESC_T, u32TaskDataSize) == 8 && offsetof(TASK_DESC_T, u8DestMac) == 12 &&
                        sizeof(TASK_DESC_T) == 20,
                    "TASK_DESC_T keeps its Win32 layout on every platform");
ORVEX_STATIC_ASSERT(offsetof(data_attribute_t, u32TotalTaskDataSize) == 4 && sizeof(data_attribute_t) == 8,
                    "data_attribute_t: one byte of flags, then the total size");

#endif
