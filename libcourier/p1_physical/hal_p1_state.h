// The physical layer's module state, one instance per process, shared by its
// service (hal_p1.cpp), send path (hal_p1_tx.cpp) and receive path
// (hal_p1_rx.cpp), grouped by what it serves. Internal to libcourier.
//
// Locks and events are created by the first of registration and open and
// released by close after the receive thread has been joined.
#pragma once

#include "dll_cache.h"
#include "hal_p1.h"
#include "log.h"
#include "os.h"
#include "shared_word.h"

namespace hal_p1_state {

inline const char* const P1_HAL_TAG = "P1/HAL";

// Whether a trace line of this priority reaches anyone: a line nobody reads
// must not cost the work of gathering its arguments.
inline bool p1_log_on(int prio) { return IsLogOutputAvaible(P1_HAL_TAG, prio) && os_debug_output_listened(); }

// ---- Configuration: written by set, read by every path as whole words.
extern hal_p1_config_t _hal_p1_config;

// ---- The codec context: the channel layer's table, this layer's frame
// handlers and the swap buffer. rx_buf is owned here; rx_size is the count
// of valid bytes at its start (0 and an all-zero buffer between two passes).
extern p1_swap_t _p1_swap;
extern O_HANDLE_T _cb_handler;
extern P1_INTERFACE_T _p1_interface;

inline IO_HANDLE_T* channel() { return _p1_interface.io_handler; }

// ---- Upward: the session layer's callbacks, stored at registration. Never
// null (a do-nothing callback stands in), so delivery never tests for one.
extern lpfn_data_cb_t _output_lpfn_p1_data_1_app_cb;
extern lpfn_event_cb_t _output_lpfn_p1_event_1_app_cb;

// ---- Receive: the cache "cache[dev->p1]", its lock (held around this
// layer's pushes, a whole collection and every change of the swap buffer),
// the wake-up event (auto-reset: bytes were stored) and the exit request.
extern T_QUEUE* _rx_queue;
extern os_critical_section_t* _g_cs_rx_queue;
extern os_event_t* g_hEvtRxSignal;
extern bool _P1_RX_EXIT_EN_;

// The capacity of the buffer at _p1_swap.rx_buf, and the buffer the receive
// thread is working on (null between passes). A resize during a pass
// installs the new buffer for the next pass and leaves the one in use to the
// thread, which frees it when the pass is over. Both under _g_cs_rx_queue.
extern u_int32_t _p1_swap_capacity;
extern u_int8_t* _p1_swap_in_use;

// The longest physical frame. The codec keeps back an unfinished frame
// together with every byte before it since the last frame it found; the
// receive path keeps at most this much of such a tail.
inline constexpr u_int32_t kLongestFrame = P1_FRAME_OVERHEAD + P1_MAX_PAYLOAD;

// ---- Send: the flow-control permit (auto-reset; at most one permit) and
// whether flow control is on. Permits come from open, set and received
// warning frames.
extern os_event_t* g_hEvtSendReady;
extern volatile bool _g_bEnableFlowCtrl;

} // namespace hal_p1_state

// The receive thread, started and stopped by the service.
void th_p1_rxloop(void* dwData);
// Drops every chunk in the receive cache and the kept tail: nothing the old
// link sent is joined with what the new one sends. Any thread.
void p1_rx_reset_link();
