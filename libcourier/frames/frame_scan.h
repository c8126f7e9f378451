/* The frame grammar of both protocols as a scanner: where the candidates in
 * a buffer are, what each one is, and why one is no frame. The codecs parse
 * with it, and so may anything that reads their bytes (a capture decoder, a
 * test peer, a fuzz target), without the codecs' context records. Part of
 * libcourier, not exported; programs take it through courier_frames, which
 * resolves the checksums through libcourier's exports. */
#ifndef FRAME_SCAN_H
#define FRAME_SCAN_H

#include "orvex_limits.h"
#include "orvex_types.h"

/* Physical frames (p1_physical.h draws the layout). */
#define P1_START_MAGIC 0xFEABu
#define P1_END_MAGIC 0xCFEFu
#define P1_PROTOCOL_VERSION 1u
#define P1_CTRL_FRAME_SIZE 16u
#define P1_FRAME_OVERHEAD ORVEX_PHYSICAL_FRAME_OVERHEAD
#define P1_MAX_PAYLOAD ORVEX_PHYSICAL_MAX_PAYLOAD

/* Session frames (p2_session.h draws the layout). */
#define P2_START_MAGIC 0xAACCu
#define P2_END_MAGIC 0xEEFFu
#define P2_PROTOCOL_VERSION 1u
#define P2_FRAME_OVERHEAD ORVEX_SESSION_FRAME_OVERHEAD
#define P2_CTRL_FRAME_SIZE 20u
#define P2_CTRL_DD_OFFSET 12u
#define P2_DATA_DD_OFFSET 16u

/* Control frame type numbers. Only E_RESPONE travels on the wire; the
 * others are event numbers inside the session layer. */
enum _E_CTRLFRAMETID_ {
    E_RESPONE = 16,
    E_RX_RECV_FAIL = 17,
    E_RX_RECV_SUCCESS = 18,
    E_TX_STANDBY = 19,
    E_RX_STANDBY = 20
};

/* u8Status of a response. */
enum _E_REMOTE_STATUS_ {
    E_REMOTE_RECV_SUCCESS = 0,
    E_REMOTE_RECV_READY = 1,
    E_REMOTE_SEND_COMPLETE = 2,
    E_REMOTE_MAX = 3
};

/* What a candidate is. Every verdict after FRAME_NEED_MORE is a rejection,
 * named by the first test the candidate failed. */
enum frame_verdict {
    FRAME_OK = 0,
    FRAME_NEED_MORE,       /* may complete with the bytes that follow */
    FRAME_BAD_MAGIC,       /* the start byte without the rest of the start magic */
    FRAME_BAD_VERSION,
    FRAME_BAD_TYPE,        /* a frame type the protocol does not have */
    FRAME_BAD_LENGTH,      /* a payload longer than the receiver takes */
    FRAME_BAD_END_MAGIC,
    FRAME_BAD_HEADER_CRC,  /* physical frames: the checksum covers the header only */
    FRAME_BAD_CRC,         /* session frames: the checksum covers header and payload */
    FRAME_BAD_OFFSET       /* session data frames: the payload offset reaches past the payload */
};

/* One candidate: a start byte at `offset` of the buffer scanned. `size` is
 * the whole frame's length once the header tells it (0 before), `type` the
 * frame type bits (bits 3-7 of byte 2) once they are read. */
typedef struct frame_candidate {
    u_int32_t offset;
    u_int32_t size;
    u_int8_t type;
    u_int8_t verdict;
} frame_candidate;

/* What one pass of a codec's search found in its buffer. */
enum frame_pass_outcome {
    FRAME_PASS_WAIT,  /* frame.offset may start a frame with more bytes: keep everything */
    FRAME_PASS_FRAME, /* a good frame at frame.offset; `skipped` bytes precede it */
    FRAME_PASS_STRAY, /* session only: `skipped` bytes at the front are no frame */
    FRAME_PASS_NONE   /* no frame starts anywhere: every byte is stray */
};

typedef struct frame_pass {
    int outcome;
    u_int32_t skipped;
    frame_candidate frame;
} frame_pass;

/* Called for every candidate a pass classifies, in buffer order, while the
 * buffer is valid. */
typedef void (*frame_seen_fn)(void* context, const frame_candidate* candidate);

/* The candidate at `p` among the `n` valid bytes of `buf` (buf[p] is the
 * first start byte). Reads no byte at or above `n`. */
frame_candidate p1_frame_classify(const u_int8_t* buf, u_int32_t p, u_int32_t n);
frame_candidate p2_frame_classify(const u_int8_t* buf, u_int32_t p, u_int32_t n, u_int32_t max_payload);

/* One pass of each codec's search over `len` bytes. A physical pass stops at
 * the first good frame or waiting candidate and passes over every other; a
 * session pass also stops at a candidate that is no frame start at all
 * (FRAME_PASS_STRAY), so that its codec hands up the bytes before it, and
 * passes over a delimited data frame whose checksum or offset is bad.
 * `seen` may be null. */
frame_pass p1_frame_search(const u_int8_t* buf, u_int32_t len, frame_seen_fn seen, void* context);
frame_pass p2_frame_search(const u_int8_t* buf, u_int32_t len, u_int32_t max_payload, frame_seen_fn seen,
                           void* context);

/* The checksum a frame should carry: a physical frame's over its header
 * (bytes 2-11), a session frame's over bytes 2 to 15 + `length`. */
u_int16_t p1_frame_header_crc(const u_int8_t* frame);
u_int16_t p2_frame_crc(const u_int8_t* frame, u_int32_t length);

/* The codecs' frame type numbers (_E_FRAME_TYPE_) for a candidate: its type
 * when good, eFrameType_DataNotEnough when waiting, eFrameType_DataFrameBad
 * for a session data frame passed over, eFrameType_Undefined otherwise. */
int p1_frame_code(const frame_candidate* c);
int p2_frame_code(const frame_candidate* c);

/* A word for a verdict ("ok", "end magic", "checksum", ...). */
const char* frame_verdict_text(int verdict);

#endif
