// CRC-16 with initial value 0x0000, protecting the physical frame headers.
#include "crc16.h"
#include "crc16_table.h"

crc16_t crc16_xmodem_init(void) { return 0x0000; }

crc16_t crc16_xmodem_update(crc16_t crc, const void* data, size_t data_len)
{
    return crc16_detail::update(crc, data, data_len);
}

crc16_t crc16_xmodem_finalize(crc16_t crc) { return crc; }

crc16_t calc_crc16_xmodem(const void* data, size_t data_len)
{
    return crc16_xmodem_finalize(crc16_xmodem_update(crc16_xmodem_init(), data, data_len));
}
