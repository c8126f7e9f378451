// The session layer's module state, one instance per process, shared by its
// service (hal_p2.cpp), transmit engine (hal_p2_tx.cpp) and receive engine
// (hal_p2_rx.cpp), grouped by owner. Internal to libcourier; what one
// engine alone uses stays static in that engine.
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
#include "shared_word.h"

namespace hal_p2_state {

// ---- Configuration: written by the commands and by write, read by every
// part of the layer (the frame codec through the interface record).
extern hal_p2_config_t _hal_p2_config;
// The codec's interface record; its p2_Swap is the receive thread's parser
// swap, installed by that thread.
extern P2_INTERFACE_T _p2_interface;

// ---- The transmit engine's queue, lock and events. The service creates
// them in open and releases them in close, once the threads have been
// joined and every writer has left.
struct p2_tx_shared {
    T_QUEUE* _tx_queue = nullptr;                    // "cache[p2->p1]"
    os_critical_section_t* _g_cs_tx_queue = nullptr; // transmit-queue lock
    os_event_t* g_hEvtTxSignal = nullptr;            // transmit wake-up, manual-reset
    os_event_t* g_hEvtSendSignal = nullptr;          // completion, manual-reset
    std::atomic<int> _p2_writers{0};                 // writers inside the session path of write
};
extern p2_tx_shared _p2_tx;

// ---- The receive engine's queues, locks and event, created and released
// by the service as above.
struct p2_rx_shared {
    T_QUEUE* _rx_queue = nullptr;                       // "cache[p1->p2]"
    T_QUEUE* _cache_queue = nullptr;                    // "cache[p2]", the reassembly cache
    T_QUEUE* _large_queue = nullptr;                    // "cache[p2 large]": one large task the first cannot take
    os_critical_section_t* _g_cs_rx_queue = nullptr;    // receive-queue lock
    os_critical_section_t* _g_cs_cache_queue = nullptr; // reassembly-cache lock
    os_event_t* g_hEvtRxSignal = nullptr;               // receive wake-up, manual-reset
};
extern p2_rx_shared _p2_rx;

// ---- The host's callbacks, stored by the service's registration and
// called by the receive engine; never null (a do-nothing callback stands in).
struct p2_host_callbacks {
    lpfn_data_cb_t _output_lpfn_p2_data_2_app_cb = nullptr;   // shared word
    lpfn_event_cb_t _output_lpfn_p2_event_2_app_cb = nullptr; // shared word
};
extern p2_host_callbacks _p2_host;

// ---- Stop requests, set by the service's close and tested once per pass
// of each thread's loop.
struct p2_stop_flags {
    bool _P2_RX_EXIT_EN_ = false; // shared word
    bool _P2_TX_EXIT_EN_ = false; // shared word
};
extern p2_stop_flags _p2_stop;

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

// The host's link was reset: every queued message is dropped and its waiting
// writers are released as not delivered; what the old link left on the
// receive side is dropped.
void hal_p2_tx_reset_link();
void hal_p2_rx_reset_link();

// Session commands 11 and 12: the transmit time-out in milliseconds (0: the
// seconds value again) and fast recovery (0 off, 1 on). E_ERROR for a value
// out of range, which changes nothing.
int hal_p2_tx_set_timeout_ms(unsigned int ms);
int hal_p2_tx_set_fast_recovery(unsigned int on);
