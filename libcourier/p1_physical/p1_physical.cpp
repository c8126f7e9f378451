// Physical frame codec: the receive process over the frame scanner, and the
// two frame builders.
#include "p1_physical.h"

#include <cstdlib>
#include <cstring>

#include "frame_bytes.h"
#include "frame_scan.h"
#include "log.h"
#include "os.h"

static const char* const kTag = "P1/PHY";

static u_int8_t frame_sd(unsigned frame_type)
{
    return static_cast<u_int8_t>(P1_PROTOCOL_VERSION | ((frame_type & 0x1Fu) << 3));
}

static p1_swap_t& swap_of(const P1_INTERFACE_T* itf) { return *itf->p_Swap; }

static u_int64_t channel_tag(int chan_id) { return utag_with_channel(0, static_cast<unsigned>(chan_id)); }

// Every candidate's verdict goes to the trace, as a frame type number.
static void trace_candidate(void*, const frame_candidate* c)
{
    // The name is spelled out, as trace lines keep their function's name (log.h).
    __cxx_utils_log_print(CXX_LOG_INFO, kTag, "[%s] p1_packet_search iframetype=%d\n", "p1_packet_search",
                          p1_frame_code(c));
}

// The tracer for the frame search, or none when no line would be output:
// the search then makes no call per candidate.
static frame_seen_fn candidate_tracer()
{
    return IsLogOutputAvaible(kTag, CXX_LOG_INFO) && os_debug_output_listened() ? trace_candidate : nullptr;
}

// One pass over `len` bytes; returns whether another pass should follow.
static bool p1_packet_search(const P1_INTERFACE_T* itf, int chan_id, u_int8_t* buffer, u_int16_t len)
{
    const O_HANDLE_T& cb = *itf->cb_handler;
    const frame_pass pass = p1_frame_search(buffer, len, candidate_tracer(), nullptr);
    if (pass.outcome == FRAME_PASS_WAIT)
        return false;
    if (pass.outcome == FRAME_PASS_NONE) {
        if (len != 0)
            cb.lpfn_p2_data_cb(channel_tag(chan_id), buffer, len, 0);
        swap_of(itf).rx_size = 0;
        return false;
    }
    const u_int32_t p = pass.skipped;
    if (p > 0)
        cb.lpfn_p2_data_cb(channel_tag(chan_id), buffer, p, 0);
    const u_int8_t* frame = buffer + p;
    if (pass.frame.type == eFrameType_Data) {
        // The tag takes the address only: frame bytes 10-11 are ignored.
        const u_int64_t tag = utag_make(frame + 4, 0, static_cast<unsigned>(chan_id));
        cb.lpfn_p2_data_cb(tag, frame + 12, frame[3], 0);
    } else {
        cb.lpfn_p2_event_cb(channel_tag(chan_id), frame[3], reinterpret_cast<uintptr_t>(frame + 4), 0);
    }
    const u_int32_t consumed = p + pass.frame.size;
    const u_int32_t rest = len - consumed;
    std::memmove(buffer, buffer + consumed, rest);
    swap_of(itf).rx_size = static_cast<u_int16_t>(rest);
    return rest != 0;
}

void p1_packet_rx_process(const P1_INTERFACE_T* _interface, const int chan_id, const u_int8_t* buffer,
                          const u_int16_t len)
{
    if (_interface == nullptr || _interface->cb_handler == nullptr || _interface->p_Swap == nullptr ||
        buffer == nullptr)
        return;
    // The buffer is the service's swap buffer, parsed and compacted in place.
    auto* buf = const_cast<u_int8_t*>(buffer);
    bool more = p1_packet_search(_interface, chan_id, buf, len);
    __cxx_utils_log_print(CXX_LOG_DEBUG, kTag, "[%s] iSize = %d, bContinue = %d", __func__,
                          _interface->p_Swap->rx_size, more);
    while (more) {
        more = p1_packet_search(_interface, chan_id, buf, _interface->p_Swap->rx_size);
        __cxx_utils_log_print(CXX_LOG_DEBUG, kTag, "[%s] iSize = %d, bContinue = %d", __func__,
                              _interface->p_Swap->rx_size, more);
    }
}

u_int32_t p1_packet_pending_start(const u_int8_t* buffer, u_int32_t len)
{
    if (buffer == nullptr)
        return len;
    const frame_pass pass = p1_frame_search(buffer, len, nullptr, nullptr);
    return pass.outcome == FRAME_PASS_WAIT ? pass.frame.offset : len;
}

// Which bits of the caller's record each device frame type carries; every
// other bit goes out as zero. Types not listed carry nothing and their
// record is not read.
struct record_mask {
    u_int8_t tid;
    u_int8_t bits[8];
};

static const record_mask kRecordMasks[] = {
    {eDF_TID_SETTING, {0, 0, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0}},           // power, mode, lock, multi-link
    {eDF_TID_CON, {0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},      // id and target address
    {eDF_TID_PIN, {0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {eDF_TID_QUERY, {0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {eDF_TID_CRADLE_SETTING, {0xFF, 0, 0, 0, 0, 0, 0, 0}},             // u8CradleConnect
    {eDF_TID_INFO, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFC, 0xFF}},           // all but power mode and params
    {eDF_TID_LOCAL_MAC, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {eDF_TID_LINK_EVENT, {0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, // event and remote address
    {eDF_TID_LOCAL_WARNNING, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {eDF_TID_VERSION, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

int p1_packet_send_ctrlframe(const P1_INTERFACE_T* _interface, const u_int64_t session, const u_int8_t u8FrameType,
                             const u_int8_t u8DataFrameTID, const PHY_UFrame_DD* pData)
{
    u_int8_t frame[P1_CTRL_FRAME_SIZE] = {};
    frame_write_le16(frame, P1_START_MAGIC);
    frame[2] = frame_sd(u8FrameType);
    frame[3] = u8DataFrameTID;
    if (pData != nullptr) {
        for (const record_mask& m : kRecordMasks) {
            if (m.tid != u8DataFrameTID)
                continue;
            for (int i = 0; i < 8; ++i)
                frame[4 + i] = static_cast<u_int8_t>(pData->u8Raw[i] & m.bits[i]);
            break;
        }
    }
    frame_seal(frame, 12, p1_frame_header_crc(frame), P1_END_MAGIC);
    if (_interface == nullptr || _interface->io_handler == nullptr)
        return E_ERROR;
    return _interface->io_handler->write(session, frame, sizeof frame, nullptr, 0);
}

int p1_packet_send_dataframe(const P1_INTERFACE_T* _interface, const u_int64_t uTag, const u_int8_t* buffer,
                             const u_int16_t len, const unsigned int* dwData)
{
    // A longer payload cannot be described by the one length byte, and the
    // descriptor names the destination: without either, nothing is sent.
    if (_interface == nullptr || _interface->io_handler == nullptr || len > P1_MAX_PAYLOAD || dwData == nullptr ||
        (buffer == nullptr && len != 0))
        return E_ERROR;
    // The longest frame fits on the stack: no allocation per frame.
    u_int8_t frame[P1_MAX_PAYLOAD + P1_FRAME_OVERHEAD];
    const u_int32_t size = len + P1_FRAME_OVERHEAD;
    frame_write_le16(frame, P1_START_MAGIC);
    frame[2] = frame_sd(eFrameType_Data);
    frame[3] = static_cast<u_int8_t>(len);
    std::memcpy(frame + 4, reinterpret_cast<const TASK_DESC_T*>(dwData)->u8DestMac, 6);
    frame[10] = 0;
    frame[11] = 0;
    if (len != 0)
        std::memcpy(frame + 12, buffer, len);
    frame_seal(frame, 12u + len, p1_frame_header_crc(frame), P1_END_MAGIC);
    return _interface->io_handler->write(uTag, frame, size, nullptr, 0);
}
