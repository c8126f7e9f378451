/*
 * Produces wire frames by running the codecs' own send functions against an I/O table that records
 * writes instead of sending them. Each builder fills a descriptor or record, calls one codec send
 * function, and collects what reached record_write through take_written. The recorded blocks are
 * shared static state, so builders must not overlap, and each must end by taking its bytes or they
 * would lead the next result. The P1 setup helpers also serve callers that only receive.
 */
#include "stack_frames.h"

#include <cstring>

#include "hal_p2.h"

namespace {

// The bytes the builders wrote, one block per write.
std::vector<Bytes>& written()
{
    static std::vector<Bytes> blocks;
    return blocks;
}

// Copies the bytes so that they outlast the sender's buffer, and returns nbytes to report a
// complete write.
int record_write(const u_int64_t, const void* buf, unsigned int nbytes, unsigned int*, int)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    written().emplace_back(p, p + nbytes);
    return static_cast<int>(nbytes);
}
int nothing_open(const unsigned int, unsigned int*) { return 0; }
int nothing_read(const u_int64_t, void*, unsigned int, unsigned int*) { return 0; }
int nothing_cmd(const u_int64_t, const unsigned int, uintptr_t, unsigned int) { return 0; }
int nothing_suspend(const unsigned int, const int) { return 0; }
int nothing_resume(const unsigned int) { return 0; }
int nothing_close() { return 0; }

// The entries are positional and must follow the member order of IO_HANDLE_T.
IO_HANDLE_T recorder = {nothing_open, nothing_read, record_write, nothing_cmd,
                        nothing_cmd,  nothing_suspend, nothing_resume, nothing_close};

// Joins the blocks in write order, then clears the store so that the next builder starts empty.
Bytes take_written()
{
    Bytes all;
    for (const Bytes& b : written())
        all.insert(all.end(), b.begin(), b.end());
    written().clear();
    return all;
}

// The configuration is static because the returned interface keeps a pointer to it. The callback
// and swap pointers stay null, as this codec is used for sending only.
P2_INTERFACE_T session_codec()
{
    static hal_p2_config_t config = HAL_P2_CONFIG_DEFAULTS;
    P2_INTERFACE_T itf = {};
    itf.io_handler = &recorder;
    itf.pconfig = &config;
    return itf;
}

// The three ids are cut to 16 bits, so 0x10005 becomes 5; the task size keeps all 32.
TASK_DESC_T descriptor(unsigned id, unsigned count, unsigned task, uint32_t task_size)
{
    TASK_DESC_T desc = {};
    desc.tPktDesc.u16PacketID = static_cast<u_int16_t>(id);
    desc.tPktDesc.u16PacketCnt = static_cast<u_int16_t>(count);
    desc.tPktDesc.u16TaskID = static_cast<u_int16_t>(task);
    desc.u32TaskDataSize = task_size;
    return desc;
}

}  // namespace

// Only pointers are stored, so the tables and the swap must outlive the interface.
void p1_interface_init(P1_INTERFACE_T& itf, IO_HANDLE_T* io, O_HANDLE_T* handlers, p1_swap_t* swap)
{
    itf.io_handler = io;
    itf.cb_handler = handlers;
    itf.p_Swap = swap;
}

p1_swap_t& p1_interface_swap(P1_INTERFACE_T& itf) { return *itf.p_Swap; }

Bytes session_data_frame(const Bytes& payload, unsigned id, unsigned count, unsigned task, uint32_t task_size)
{
    P2_INTERFACE_T itf = session_codec();
    TASK_DESC_T desc = descriptor(id, count, task, task_size);
    // The length is passed as 16 bits, so a payload must stay below 65536 bytes.
    p2_packet_send_dataframe(&itf, 0, payload.data(), static_cast<u_int16_t>(payload.size()),
                             reinterpret_cast<unsigned int*>(&desc));
    return take_written();
}

Bytes session_response_frame(unsigned frame_type, unsigned id, unsigned count, unsigned task, uint8_t status)
{
    P2_INTERFACE_T itf = session_codec();
    TASK_DESC_T desc = descriptor(id, count, task, 0);
    UFrame_DD dd = {};
    dd.PacketRespone.u8Status = status;
    p2_packet_send_ctrlframe(&itf, 0, static_cast<u_int8_t>(frame_type), E_RESPONE, &dd, &desc);
    return take_written();
}

Bytes physical_data_frames(const Bytes& bytes, const uint8_t mac[6], unsigned slice)
{
    P1_INTERFACE_T itf = {};
    O_HANDLE_T none = {};
    p1_swap_t swap = {};
    p1_interface_init(itf, &recorder, &none, &swap);
    TASK_DESC_T desc = {};
    std::memcpy(desc.u8DestMac, mac, 6);
    // One send per slice: 600 bytes at slice 255 go as 255, 255 and 90. The second condition lets
    // empty input through once, for a single send of length 0. For other input slice must be above
    // 0, or the loop would not advance.
    for (size_t at = 0; at < bytes.size() || (at == 0 && bytes.empty()); at += slice) {
        const size_t n = bytes.size() - at < slice ? bytes.size() - at : slice;
        p1_packet_send_dataframe(&itf, 0, bytes.data() + at, static_cast<u_int16_t>(n),
                                 reinterpret_cast<unsigned int*>(&desc));
        if (bytes.empty())
            break;
    }
    return take_written();
}

Bytes physical_control_frame(unsigned tid, const uint8_t record[8])
{
    P1_INTERFACE_T itf = {};
    O_HANDLE_T none = {};
    p1_swap_t swap = {};
    p1_interface_init(itf, &recorder, &none, &swap);
    PHY_UFrame_DD dd;
    // Reads exactly 8 bytes from record, whatever they hold; tid is cut to 8 bits below, so 0x101
    // is sent as 1.
    std::memcpy(dd.u8Raw, record, 8);
    p1_packet_send_ctrlframe(&itf, 0, eFrameType_Ctrl, static_cast<u_int8_t>(tid), &dd);
    return take_written();
}
