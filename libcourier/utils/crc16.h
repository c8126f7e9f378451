/* CRC-16 of both frame layers, polynomial 0x1021, MSB first, no reflection,
 * no final XOR. The session frames use initial value 0x1D0F (crc16_*,
 * calc_crc16_ccitt), the physical frames 0x0000 (crc16_xmodem_*). */
#ifndef CRC16_H
#define CRC16_H

#include "orvex_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef u_int16_t crc16_t;

ORVEX_EXPORT crc16_t crc16_init(void);
ORVEX_EXPORT crc16_t crc16_update(crc16_t crc, const void* data, size_t data_len);
ORVEX_EXPORT crc16_t crc16_finalize(crc16_t crc);
ORVEX_EXPORT crc16_t calc_crc16_ccitt(const void* data, size_t data_len);

ORVEX_EXPORT crc16_t crc16_xmodem_init(void);
ORVEX_EXPORT crc16_t crc16_xmodem_update(crc16_t crc, const void* data, size_t data_len);
ORVEX_EXPORT crc16_t crc16_xmodem_finalize(crc16_t crc);
ORVEX_EXPORT crc16_t calc_crc16_xmodem(const void* data, size_t data_len);

#ifdef __cplusplus
}
#endif

#endif
