// Session frame codec: the receive process over the frame scanner, and the
// control and data frame builders.
#include "p2_session.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "frame_bytes.h"
#include "frame_scan.h"
#include "hal_p2_config.h"
#include "log.h"
#include "os.h"

static const char* const kTag = "P2/SES";

// The longest packet whose data frame is built on the stack.
static const u_int32_t kStackFrame = 4096;

struct _frametype_desc_ {
    int type;
    const char* desc;
};

static const struct _frametype_desc_ frametype_desc[10] = {
    {eFrameType_INIT, "FrameType_INIT"},
    {eFrameType_Ctrl, "FrameType_Ctrl"},
    {eFrameType_Respone, "FrameType_Respone"},
    {eFrameType_Event, "FrameType_Event"},
    {eFrameType_Data, "FrameType_Data"},
    {eFrameType_DataFrameBad, "FrameType_DataFrameBad"},
    {eFrameType_unkown, "FrameType_Unkown"},
    {eFrameType_Undefined, "FrameType_Undefined"},
    {eFrameType_DataNotEnough, "FrameType_DataNotEnough"},
    {eFrameType_NUM, "Invalid"},
};

static const char* get_frametype_desc(const int iframetype)
{
    for (const auto& row : frametype_desc)
        if (row.type == iframetype)
            return row.desc;
    return frametype_desc[9].desc;
}


static u_int8_t frame_sd(unsigned frame_type)
{
    return static_cast<u_int8_t>(P2_PROTOCOL_VERSION | ((frame_type & 0x1Fu) << 3));
}

static void write_packet_desc(u_int8_t* p, const PACKET_DESC& desc)
{
    frame_write_le16(p, desc.u16PacketID);
    frame_write_le16(p + 2, desc.u16PacketCnt);
    frame_write_le16(p + 4, desc.u16TaskID);
}

static PACKET_DESC read_packet_desc(const u_int8_t* p)
{
    PACKET_DESC desc;
    desc.u16PacketID = frame_read_le16(p);
    desc.u16PacketCnt = frame_read_le16(p + 2);
    desc.u16TaskID = frame_read_le16(p + 4);
    return desc;
}

static void set_rx_size(const P2_INTERFACE_T* itf, u_int32_t size)
{
    itf->p2_Swap->rx_size = static_cast<u_int16_t>(size);
}

// Hands up a good frame at the front of `f`; returns its length.
static u_int32_t p2_packet_deliver(const P2_INTERFACE_T* itf, u_int64_t session, int type, const u_int8_t* f)
{
    const O_HANDLE_T* cb = itf->cb_handler;
    // Descriptors go up as aligned copies: inside the buffer they may sit
    // at any address, and the handlers read them as records.
    PACKET_DESC event_desc = read_packet_desc(f + 6);
    if (type != eFrameType_Data) {
        __cxx_utils_log_print(CXX_LOG_INFO, kTag, "[%s] ========================================\n",
                              "p2_packet_search");
        cb->lpfn_p2_event_cb(session, f[4], reinterpret_cast<uintptr_t>(f + 12),
                             reinterpret_cast<uintptr_t>(&event_desc));
        return P2_CTRL_FRAME_SIZE;
    }
    const u_int32_t length = frame_read_le16(f + 4);
    const u_int64_t tag = utag_with_id(session, event_desc.u16TaskID);
    TASK_DESC_T desc = {};
    desc.tPktDesc = read_packet_desc(f + 6);
    desc.u32TaskDataSize = frame_read_le32(f + 12);
    // The data handler takes the packet first: only what it took is
    // acknowledged, so a packet it refused is sent again by the peer. It
    // answers 1 when it has acknowledged the packet itself.
    if (cb->lpfn_p2_data_cb(tag, f + f[3], length, reinterpret_cast<uintptr_t>(&desc)) == 0) {
        PACKET_RESPONE_T receipt = {E_REMOTE_RECV_SUCCESS, 0, 0, 0};
        cb->lpfn_p2_event_cb(tag, E_RX_RECV_SUCCESS, reinterpret_cast<uintptr_t>(&receipt),
                             reinterpret_cast<uintptr_t>(&event_desc));
    }
    return length + P2_FRAME_OVERHEAD;
}

// Every candidate's verdict goes to the trace, as a frame type number.
static void trace_candidate(void*, const frame_candidate* c)
{
    const int type = p2_frame_code(c);
    __cxx_utils_log_print(CXX_LOG_INFO, kTag, "[%s] p2_packet_search iframetype=%d(%s)\n", "p2_packet_search", type,
                          get_frametype_desc(type));
}

// The tracer for the frame search, or none when no line would be output:
// the search then makes no call per candidate.
static frame_seen_fn candidate_tracer()
{
    return IsLogOutputAvaible(kTag, CXX_LOG_INFO) && os_debug_output_listened() ? trace_candidate : nullptr;
}

// One pass over the `len` bytes at `window`. The bytes it removes are those
// at the front of the window; *removed tells how many, and the swap's
// rx_size is set to what is left. Returns whether another pass should follow.
// The packet size is read once per pass, so a change applies from the next
// pass on.
static bool p2_packet_search(const P2_INTERFACE_T* itf, u_int64_t session, const u_int8_t* window, u_int32_t len,
                             u_int32_t* removed)
{
    const O_HANDLE_T* cb = itf->cb_handler;
    const auto* config = static_cast<const hal_p2_config_t*>(itf->pconfig);
    const frame_pass pass =
        p2_frame_search(window, len, ORVEX_WORD_LOAD(config->u16PacketSize), candidate_tracer(), nullptr);
    switch (pass.outcome) {
    case FRAME_PASS_WAIT:
        // The candidate may complete with the next bytes: keep them all.
        *removed = 0;
        set_rx_size(itf, len);
        return false;
    case FRAME_PASS_STRAY:
        // The bytes before a candidate that is no frame go up as stray bytes,
        // so the next pass resynchronises.
        *removed = pass.skipped;
        cb->lpfn_p2_data_cb(0, window, *removed, 0);
        break;
    case FRAME_PASS_FRAME:
        // What preceded the frame in this pass is dropped with it.
        *removed = pass.skipped + p2_packet_deliver(itf, session, pass.frame.type, window + pass.skipped);
        break;
    default:
        if (len != 0)
            cb->lpfn_p2_data_cb(0, window, len, 0);
        *removed = len;
        set_rx_size(itf, 0);
        return false;
    }
    set_rx_size(itf, len - *removed);
    return len - *removed != 0;
}

void p2_packet_recv_process(const P2_INTERFACE_T* _interface, const u_int64_t session, const u_int8_t* buffer,
                            const u_int16_t len)
{
    if (_interface == nullptr || _interface->p2_Swap == nullptr || _interface->cb_handler == nullptr ||
        _interface->cb_handler->lpfn_p2_data_cb == nullptr || _interface->cb_handler->lpfn_p2_event_cb == nullptr ||
        _interface->pconfig == nullptr || buffer == nullptr)
        return;
    // Each pass starts where the previous one stopped; the bytes left are
    // moved to the front once, at the end, instead of after every frame.
    u_int32_t start = 0;
    u_int32_t removed = 0;
    bool more = p2_packet_search(_interface, session, buffer, len, &removed);
    start += removed;
    while (more && _interface->p2_Swap->rx_size != 0) {
        more = p2_packet_search(_interface, session, buffer + start, _interface->p2_Swap->rx_size, &removed);
        start += removed;
    }
    const u_int32_t left = _interface->p2_Swap->rx_size;
    if (start != 0 && left != 0) {
        // The buffer is the receive engine's swap, parsed and compacted in place.
        std::memmove(const_cast<u_int8_t*>(buffer), buffer + start, left);
    }
}

int p2_packet_send_ctrlframe(const P2_INTERFACE_T* _interface, const u_int64_t session, const u_int8_t u8FrameType,
                             const u_int8_t u8DataFrameTID, const union _UFrame_DD_* pData,
                             const struct _TASK_DESC_* pPack)
{
    // pPack names the destination; a response without its record would go
    // out as a false "received".
    if (_interface == nullptr || _interface->io_handler == nullptr || pPack == nullptr ||
        (u8DataFrameTID == E_RESPONE && pData == nullptr))
        return E_ERROR;
    u_int8_t frame[P2_CTRL_FRAME_SIZE] = {};
    frame_write_le16(frame, P2_START_MAGIC);
    frame[2] = frame_sd(u8FrameType);
    frame[3] = P2_CTRL_DD_OFFSET;
    frame_write_le16(frame + 4, u8DataFrameTID);
    write_packet_desc(frame + 6, pPack->tPktDesc);
    if (u8DataFrameTID == E_RESPONE)
        std::memcpy(frame + 12, &pData->PacketRespone, sizeof(PACKET_RESPONE_T));
    frame_seal(frame, 16, p2_frame_crc(frame, 0), P2_END_MAGIC);
    if (IsLogOutputAvaible(kTag, CXX_LOG_INFO) && os_debug_output_listened())
        __cxx_utils_log_print(CXX_LOG_INFO, kTag, "[%s] =================send ctrl=======================\n", __func__);
    auto* extra = reinterpret_cast<unsigned int*>(const_cast<TASK_DESC_T*>(pPack));
    return _interface->io_handler->write(session, frame, sizeof frame, extra, 0);
}

int p2_packet_send_dataframe(const P2_INTERFACE_T* _interface, const u_int64_t session, const u_int8_t* buffer,
                             const u_int16_t len, const unsigned int* dwData)
{
    if (_interface == nullptr || _interface->io_handler == nullptr || dwData == nullptr ||
        (buffer == nullptr && len != 0))
        return E_ERROR;
    // A frame of a packet up to kStackFrame bytes is built on the stack; only
    // longer ones (packet sizes above the default) take an allocation.
    const u_int32_t size = len + P2_FRAME_OVERHEAD;
    u_int8_t stack_frame[kStackFrame + P2_FRAME_OVERHEAD];
    std::unique_ptr<u_int8_t[]> heap_frame;
    u_int8_t* frame = stack_frame;
    if (len > kStackFrame) {
        heap_frame.reset(new (std::nothrow) u_int8_t[size]);
        if (heap_frame == nullptr)
            return E_ERROR;
        frame = heap_frame.get();
    }
    const auto* desc = reinterpret_cast<const TASK_DESC_T*>(dwData);
    frame_write_le16(frame, P2_START_MAGIC);
    frame[2] = frame_sd(eFrameType_Data);
    frame[3] = P2_DATA_DD_OFFSET;
    frame_write_le16(frame + 4, len);
    write_packet_desc(frame + 6, desc->tPktDesc);
    frame_write_le32(frame + 12, desc->u32TaskDataSize);
    if (len != 0)
        std::memcpy(frame + P2_DATA_DD_OFFSET, buffer, len);
    frame_seal(frame, 16u + len, p2_frame_crc(frame, len), P2_END_MAGIC);
    return _interface->io_handler->write(session, frame, size, const_cast<unsigned int*>(dwData), 0);
}
