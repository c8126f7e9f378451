// The frame grammar of both protocols (the layouts are drawn in
// p1_physical.h and p2_session.h): classification of one candidate, and
// each codec's search pass over a buffer.
#include "frame_scan.h"

#include <cstring>

#include "crc16.h"
#include "frame_bytes.h"
#include "orvex_records.h"

namespace {

// The first byte of each start magic, as it lies on the wire.
constexpr u_int8_t kP1Start = P1_START_MAGIC & 0xFFu;
constexpr u_int8_t kP2Start = P2_START_MAGIC & 0xFFu;

frame_candidate candidate_at(u_int32_t p)
{
    frame_candidate c = {};
    c.offset = p;
    c.verdict = FRAME_OK;
    return c;
}

frame_candidate& judge(frame_candidate& c, frame_verdict v)
{
    c.verdict = static_cast<u_int8_t>(v);
    return c;
}

bool is_control(unsigned type)
{
    return type == eFrameType_Ctrl || type == eFrameType_Respone || type == eFrameType_Event;
}

// The next start byte at or after `from`, or `len`.
u_int32_t next_start(const u_int8_t* buf, u_int32_t from, u_int32_t len, u_int8_t start)
{
    const void* hit = std::memchr(buf + from, start, len - from);
    return hit == nullptr ? len : static_cast<u_int32_t>(static_cast<const u_int8_t*>(hit) - buf);
}

} // namespace

// The length test comes first, so any start byte in the last 15 bytes waits
// for more data.
frame_candidate p1_frame_classify(const u_int8_t* buf, u_int32_t p, u_int32_t n)
{
    frame_candidate c = candidate_at(p);
    if (p + P1_CTRL_FRAME_SIZE > n)
        return judge(c, FRAME_NEED_MORE);
    const u_int8_t* f = buf + p;
    if (frame_read_le16(f) != P1_START_MAGIC)
        return judge(c, FRAME_BAD_MAGIC);
    if ((f[2] & 0x07u) != P1_PROTOCOL_VERSION)
        return judge(c, FRAME_BAD_VERSION);
    c.type = static_cast<u_int8_t>(f[2] >> 3);
    u_int32_t length = 0;
    if (c.type == eFrameType_Data)
        length = f[3];
    else if (!is_control(c.type))
        return judge(c, FRAME_BAD_TYPE);
    c.size = length + P1_FRAME_OVERHEAD;
    if (p + c.size > n)
        return judge(c, FRAME_NEED_MORE);
    if (frame_read_le16(f + 14 + length) != P1_END_MAGIC)
        return judge(c, FRAME_BAD_END_MAGIC);
    if (frame_read_le16(f + 12 + length) != p1_frame_header_crc(f))
        return judge(c, FRAME_BAD_HEADER_CRC);
    return c;
}

// Every test reads only bytes below `n`.
frame_candidate p2_frame_classify(const u_int8_t* buf, u_int32_t p, u_int32_t n, u_int32_t max_payload)
{
    frame_candidate c = candidate_at(p);
    const u_int8_t* f = buf + p;
    const u_int32_t present = n - p;
    if (f[0] != kP2Start || (present > 1 && f[1] != (P2_START_MAGIC >> 8)))
        return judge(c, FRAME_BAD_MAGIC);
    if (present < 3)
        return judge(c, FRAME_NEED_MORE);
    if ((f[2] & 0x07u) != P2_PROTOCOL_VERSION)
        return judge(c, FRAME_BAD_VERSION);
    if (present < P2_FRAME_OVERHEAD)
        return judge(c, FRAME_NEED_MORE);
    c.type = static_cast<u_int8_t>(f[2] >> 3);
    u_int32_t length = 0;
    if (c.type == eFrameType_Data) {
        length = frame_read_le16(f + 4);
        if (length > max_payload)
            return judge(c, FRAME_BAD_LENGTH);
    } else if (!is_control(c.type)) {
        return judge(c, FRAME_BAD_TYPE);
    }
    c.size = length + P2_FRAME_OVERHEAD;
    if (present < c.size)
        return judge(c, FRAME_NEED_MORE);
    if (frame_read_le16(f + 18 + length) != P2_END_MAGIC)
        return judge(c, FRAME_BAD_END_MAGIC);
    if (p2_frame_crc(f, length) != frame_read_le16(f + 16 + length))
        return judge(c, FRAME_BAD_CRC);
    // The payload is handed up from the offset byte: past 16 it would lie
    // over the checksum and beyond the frame.
    if (c.type == eFrameType_Data && f[3] > P2_DATA_DD_OFFSET)
        return judge(c, FRAME_BAD_OFFSET);
    return c;
}

u_int16_t p1_frame_header_crc(const u_int8_t* frame) { return calc_crc16_xmodem(frame + 2, 10); }

u_int16_t p2_frame_crc(const u_int8_t* frame, u_int32_t length) { return calc_crc16_ccitt(frame + 2, length + 14); }

frame_pass p1_frame_search(const u_int8_t* buf, u_int32_t len, frame_seen_fn seen, void* context)
{
    frame_pass pass = {};
    for (u_int32_t p = next_start(buf, 0, len, kP1Start); p < len; p = next_start(buf, p + 1, len, kP1Start)) {
        const frame_candidate c = p1_frame_classify(buf, p, len);
        if (seen != nullptr)
            seen(context, &c);
        if (c.verdict == FRAME_OK || c.verdict == FRAME_NEED_MORE) {
            pass.outcome = c.verdict == FRAME_OK ? FRAME_PASS_FRAME : FRAME_PASS_WAIT;
            pass.skipped = p;
            pass.frame = c;
            return pass;
        }
    }
    pass.outcome = FRAME_PASS_NONE;
    pass.skipped = len;
    return pass;
}

frame_pass p2_frame_search(const u_int8_t* buf, u_int32_t len, u_int32_t max_payload, frame_seen_fn seen,
                           void* context)
{
    frame_pass pass = {};
    for (u_int32_t p = next_start(buf, 0, len, kP2Start); p < len; p = next_start(buf, p + 1, len, kP2Start)) {
        const frame_candidate c = p2_frame_classify(buf, p, len, max_payload);
        if (seen != nullptr)
            seen(context, &c);
        if (p2_frame_code(&c) == eFrameType_DataFrameBad)
            continue;
        pass.frame = c;
        pass.skipped = p;
        if (c.verdict == FRAME_OK) {
            pass.outcome = FRAME_PASS_FRAME;
        } else if (c.verdict == FRAME_NEED_MORE) {
            pass.outcome = FRAME_PASS_WAIT;
        } else {
            // No frame starts here: the bytes before it, or the start byte
            // itself when it is first, are stray, and the next pass starts
            // after them.
            pass.outcome = FRAME_PASS_STRAY;
            pass.skipped = p > 0 ? p : 1;
        }
        return pass;
    }
    pass.outcome = FRAME_PASS_NONE;
    pass.skipped = len;
    return pass;
}

int p1_frame_code(const frame_candidate* c)
{
    if (c->verdict == FRAME_OK)
        return c->type;
    return c->verdict == FRAME_NEED_MORE ? eFrameType_DataNotEnough : eFrameType_Undefined;
}

int p2_frame_code(const frame_candidate* c)
{
    switch (c->verdict) {
    case FRAME_OK:
        return c->type;
    case FRAME_NEED_MORE:
        return eFrameType_DataNotEnough;
    case FRAME_BAD_CRC:
    case FRAME_BAD_OFFSET:
        // A delimited data frame that cannot be delivered; a control frame
        // with a bad checksum is no frame at all.
        return c->type == eFrameType_Data ? eFrameType_DataFrameBad : eFrameType_Undefined;
    default:
        return eFrameType_Undefined;
    }
}

const char* frame_verdict_text(int verdict)
{
    switch (verdict) {
    case FRAME_OK:
        return "ok";
    case FRAME_NEED_MORE:
        return "incomplete";
    case FRAME_BAD_MAGIC:
        return "start magic";
    case FRAME_BAD_VERSION:
        return "version";
    case FRAME_BAD_TYPE:
        return "type";
    case FRAME_BAD_LENGTH:
        return "length";
    case FRAME_BAD_END_MAGIC:
        return "end magic";
    case FRAME_BAD_HEADER_CRC:
        return "header checksum";
    case FRAME_BAD_CRC:
        return "checksum";
    case FRAME_BAD_OFFSET:
        return "offset";
    default:
        return "unknown";
    }
}
