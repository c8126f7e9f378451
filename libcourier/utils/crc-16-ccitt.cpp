// CRC-16 with initial value 0x1D0F, protecting the session frames.
#include "crc16.h"
#include "crc16_table.h"

crc16_t crc16_init(void) { return 0x1D0F; }

crc16_t crc16_update(crc16_t crc, const void* data, size_t data_len)
{
    return crc16_detail::update(crc, data, data_len);
}

crc16_t crc16_finalize(crc16_t crc) { return crc; }

crc16_t calc_crc16_ccitt(const void* data, size_t data_len)
{
    return crc16_finalize(crc16_update(crc16_init(), data, data_len));
}
