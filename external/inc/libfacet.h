/* libfacet: splits one decode message carrying up to ten results into
 * fixed-size records that a host can index directly. It stands apart from
 * the communication stack and keeps no state: calls may run in parallel on
 * different buffers. Usable from C and C++; both functions use the C
 * calling convention.
 *
 * Decode message (all multi-byte header fields as noted):
 *   0      count n, signed 8-bit; 1 to 10 items are parsed, 0 means none
 *   1      n items back to back, each:
 *            0   header byte 0
 *            1   header byte 1
 *            2   eight 32-bit header words, little-endian
 *           34   payload length L, big-endian
 *           36   L payload bytes
 *
 * Output: the count byte, then one MULTI_CONTENT_RECORD_T per item. */
#ifndef LIBFACET_H
#define LIBFACET_H

#include "orvex_types.h"

#define MULTI_CONTENT_MAX_ITEMS 10
#define MULTI_CONTENT_MIN_MESSAGE 36 /* shortest message accepted, even with no item */
#define MULTI_CONTENT_ITEM_HEADER 36 /* bytes of an item before its payload */
#define MULTI_CONTENT_DATA_SIZE 8192 /* largest payload an item may carry */
#define MULTI_CONTENT_RECORD_SIZE 8228
/* Bytes written for a message of n items (n from 0 to 10). */
#define MULTI_CONTENT_OUT_SIZE(n) (1 + MULTI_CONTENT_RECORD_SIZE * (n))
/* An output buffer of this size is large enough for any message. */
#define MULTI_CONTENT_OUT_MAX MULTI_CONTENT_OUT_SIZE(MULTI_CONTENT_MAX_ITEMS)

#pragma pack(push, 1)

/* One parsed item. */
typedef struct _MULTI_CONTENT_RECORD_T {
    u_int8_t au8Data[MULTI_CONTENT_DATA_SIZE]; /* the payload in its first L bytes; the rest is left as it was */
    u_int8_t u8Header0;
    u_int8_t u8Header1;
    u_int16_t u16Length;   /* L, little-endian */
    u_int32_t au32Word[8]; /* the header words in input order, little-endian */
} MULTI_CONTENT_RECORD_T;

/* The whole output of a message with the largest count. */
typedef struct _MULTI_CONTENT_OUT_T {
    int8_t i8Count; /* the count byte of the message */
    MULTI_CONTENT_RECORD_T tRecord[MULTI_CONTENT_MAX_ITEMS];
} MULTI_CONTENT_OUT_T;

#pragma pack(pop)

ORVEX_STATIC_ASSERT(sizeof(MULTI_CONTENT_RECORD_T) == MULTI_CONTENT_RECORD_SIZE, "record size");
ORVEX_STATIC_ASSERT(offsetof(MULTI_CONTENT_RECORD_T, u8Header0) == 8192, "record layout");
ORVEX_STATIC_ASSERT(offsetof(MULTI_CONTENT_RECORD_T, u16Length) == 8194, "record layout");
ORVEX_STATIC_ASSERT(offsetof(MULTI_CONTENT_RECORD_T, au32Word) == 8196, "record layout");
ORVEX_STATIC_ASSERT(sizeof(MULTI_CONTENT_OUT_T) == MULTI_CONTENT_OUT_MAX, "output size");

#ifdef __cplusplus
extern "C" {
#endif

/* Parses the len bytes of msg into out and returns the item count: 1 to 10,
 * 0 for a message with no item, -128 to -1 for a count byte of 0x80 or more
 * (only the count byte is written then), -1 when out or msg is null.
 *
 * A message is rejected with 0 and nothing written when len is below 36 or
 * the count above 10 (both print "libfacet.dll strlen(DecodeMsg) < 36 \n"
 * to standard output), and, silently, when an item runs past len or carries
 * a payload longer than 8192 bytes.
 *
 * out must hold MULTI_CONTENT_OUT_SIZE(n) bytes for the count n the message
 * carries; MULTI_CONTENT_OUT_MAX (a MULTI_CONTENT_OUT_T) holds any message.
 * Nothing beyond that size is written. The caller owns both buffers. */
ORVEX_EXPORT int32_t ORVEX_CDECL MultiContentParsing(char* out, const char* msg, unsigned len);

/* Returns a + b, wrapping at 32 bits, after printing "Enter add \n" to
 * standard output. */
ORVEX_EXPORT int ORVEX_CDECL add(int a, int b);

#ifdef __cplusplus
}
#endif

#endif
