/* The session configuration: the layer's tunable values, read by the
 * service, both engines and the frame codec. */
#ifndef HAL_P2_CONFIG_H
#define HAL_P2_CONFIG_H

#include <stddef.h>

#include "orvex_limits.h"
#include "orvex_types.h"
#include "shared_word.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The session layer's tunable values and its shared transmit status. One
 * static instance per process; any thread reads or writes a field without a
 * lock (ORVEX_WORD_LOAD / ORVEX_WORD_STORE), and a change takes effect at the
 * field's next use. In-memory record,
 * natural alignment. */
typedef struct _p2_config_ {
    volatile u_int16_t u16PacketSize;           /* segmentation; longest data frame accepted */
    volatile u_int8_t u8RetryTimes;             /* stored only: resending lasts as long as the task */
    volatile u_int8_t s8TaskState;              /* transmit state returned by write (0, 2, 255) */
    volatile u_int16_t u16TxTimeOutIntervalSec; /* transmit thread's wait */
    volatile u_int16_t u16RxTimeOutIntervalSec; /* receive thread's wait */
    volatile u_int8_t u8LocalMac[8];            /* address of the last message queued; bytes 6-7 unused */
    volatile u_int16_t u16MaxCachePacketCntLimit; /* above this packet count a task is streamed */
    volatile u_int16_t u16TxWindowSize;         /* unacknowledged packets per send cycle */
    volatile u_int8_t u8LogOutputLevel;         /* last level set by command 5 */
    volatile u_int8_t u8DevicconnectState;      /* 0: the device is not connected */
} hal_p2_config_t;

/* The compiled-in defaults, in field order. */
#define HAL_P2_CONFIG_DEFAULTS                                                                                        \
    {                                                                                                                 \
        ORVEX_SESSION_PACKET_SIZE, 5, 0xFF, 5, 2, {0, 0, 0, 0, 0, 0, 0, 0}, 1024, ORVEX_SESSION_WINDOW, 0, 1          \
    }


#ifdef __cplusplus
}
#endif

ORVEX_STATIC_ASSERT(offsetof(hal_p2_config_t, u8RetryTimes) == 2 && offsetof(hal_p2_config_t, s8TaskState) == 3 &&
                        offsetof(hal_p2_config_t, u16TxTimeOutIntervalSec) == 4 &&
                        offsetof(hal_p2_config_t, u16RxTimeOutIntervalSec) == 6 &&
                        offsetof(hal_p2_config_t, u8LocalMac) == 8 &&
                        offsetof(hal_p2_config_t, u16MaxCachePacketCntLimit) == 16 &&
                        offsetof(hal_p2_config_t, u16TxWindowSize) == 18 &&
                        offsetof(hal_p2_config_t, u8LogOutputLevel) == 20 &&
                        offsetof(hal_p2_config_t, u8DevicconnectState) == 21 && sizeof(hal_p2_config_t) == 22,
                    "hal_p2_config_t keeps its Win32 layout on every platform");

#endif
