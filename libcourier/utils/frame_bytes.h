/* Byte-level pieces both protocol codecs build and read frames with:
 * little-endian fields, and the trailer that closes a frame (the checksum,
 * then the end magic). Each codec computes its own checksum; these helpers
 * only put it in place. For C and C++. */
#ifndef FRAME_BYTES_H
#define FRAME_BYTES_H

#include "orvex_types.h"

static inline u_int16_t frame_read_le16(const u_int8_t* p) { return (u_int16_t)(p[0] | (p[1] << 8)); }

static inline u_int32_t frame_read_le32(const u_int8_t* p)
{
    return (u_int32_t)p[0] | ((u_int32_t)p[1] << 8) | ((u_int32_t)p[2] << 16) | ((u_int32_t)p[3] << 24);
}

static inline void frame_write_le16(u_int8_t* p, unsigned v)
{
    p[0] = (u_int8_t)v;
    p[1] = (u_int8_t)(v >> 8);
}

static inline void frame_write_le32(u_int8_t* p, u_int32_t v)
{
    frame_write_le16(p, v & 0xFFFFu);
    frame_write_le16(p + 2, v >> 16);
}

/* Closes a frame: `crc` at offset `at`, `end_magic` right after it. */
static inline void frame_seal(u_int8_t* frame, u_int32_t at, u_int16_t crc, u_int16_t end_magic)
{
    frame_write_le16(frame + at, crc);
    frame_write_le16(frame + at + 2, end_magic);
}

#endif
