// Frames made by the stack's own builders (the session and physical frame
// codecs of libcourier), captured from a recording table below them. Used
// by the seed generator and by the whole-path target's resync frames.
#pragma once

#include <cstdint>
#include <vector>

#include "p1_physical.h"
#include "p2_session.h"

using Bytes = std::vector<uint8_t>;

// The physical codec's context record: its handlers and swap. All use of
// the record's layout is here.
void p1_interface_init(P1_INTERFACE_T& itf, IO_HANDLE_T* io, O_HANDLE_T* handlers, p1_swap_t* swap);
p1_swap_t& p1_interface_swap(P1_INTERFACE_T& itf);

// One session data frame for packet `id` of `count` of task `task`.
Bytes session_data_frame(const Bytes& payload, unsigned id, unsigned count, unsigned task, uint32_t task_size);
// One session control frame answering packet `id` of `count` of task `task`.
Bytes session_response_frame(unsigned frame_type, unsigned id, unsigned count, unsigned task, uint8_t status);
// `bytes` sliced into physical data frames of at most `slice` payload bytes
// addressed from `mac`, back to back.
Bytes physical_data_frames(const Bytes& bytes, const uint8_t mac[6], unsigned slice = 244);
// One physical control frame of device frame type `tid` with the record's
// fields that type carries.
Bytes physical_control_frame(unsigned tid, const uint8_t record[8]);
