// The session layer's module state, one instance per process, shared by its
// service (hal_p2.cpp), transmit engine (hal_p2_tx.cpp) and receive engine
// (hal_p2_rx.cpp). Internal to libcourier.
//
// The queue objects, events and locks are created by hal_p2_open before the
// threads start and released by hal_p2_close after they have been joined,
// so the threads read them without further synchronisation.
#pragma once

#include <atomic>

#include "dll_cache.h"
#include "hal_p2.h"
#include "log.h"
#include "os.h"

namespace hal_p2_state {

extern hal_p2_config_t _hal_p2_config;
extern P2_INTERFACE_T _p2_interface; // its p2_Swap is _p2_rx_swap
extern p2_swap_t _p2_rx_swap;        // the parser swap of the receive engine

// The host's callbacks; never null (a do-nothing callback stands in).
extern std::atomic<lpfn_data_cb_t> _output_lpfn_p2_data_2_app_cb;
extern std::atomic<lpfn_event_cb_t> _output_lpfn_p2_event_2_app_cb;

// "cache[p1->p2]", "cache[p2]" and "cache[p2->p1]".
extern T_QUEUE* _rx_queue;
extern T_QUEUE* _cache_queue;
extern T_QUEUE* _tx_queue;

// Manual-reset events: receive wake-up, transmit wake-up, completion.
extern os_event_t* g_hEvtRxSignal;
extern os_event_t* g_hEvtTxSignal;
extern os_event_t* g_hEvtSendSignal;

extern os_critical_section_t* _g_cs_rx_queue;
extern os_critical_section_t* _g_cs_tx_queue;
extern os_critical_section_t* _g_cs_cache_queue;

// Stop requests, tested once per pass of each loop.
extern std::atomic<bool> _P2_RX_EXIT_EN_;
extern std::atomic<bool> _P2_TX_EXIT_EN_;

// Writers inside the session path of write; close waits for them to leave
// before it releases what they use.
extern std::atomic<int> _p2_writers;

inline const char* const P2_HAL_TAG = "P2/HAL";

// Whether a trace line of this priority reaches anyone: lines nobody reads
// must not cost the work of gathering their arguments.
inline bool p2_log_on(int prio) { return IsLogOutputAvaible(P2_HAL_TAG, prio) && os_debug_output_listened(); }

// The physical layer's table, set by hal_p2_register.
inline IO_HANDLE_T* p1() { return _p2_interface.io_handler; }

} // namespace hal_p2_state

// Entry points of the engines, started and stopped by the service.
void th_p2_txloop(void* dwData);
void th_p2_rxloop(void* dwData);

// 1 if the calling thread's last session-path write was delivered (every
// packet acknowledged) before it returned, else 0.
int hal_p2_last_send_delivered();
