#include "delivery.h"

#include <cstring>

#include "orvex_host.h"

namespace orvex::tool {

const char* kind_name(delivery_kind k)
{
    switch (k) {
    case delivery_kind::whole:
        return "message";
    case delivery_kind::run:
        return "run";
    case delivery_kind::one_packet:
        return "one-packet";
    case delivery_kind::stray:
        return "stray";
    }
    return "?";
}

delivery classify(std::uint64_t tag, const void* buf, unsigned int nbytes, std::uintptr_t dwData)
{
    delivery d;
    d.tag = tag;
    d.id = utag_id(tag);
    d.data = static_cast<const std::uint8_t*>(buf);
    d.size = nbytes;
    if (dwData == 0)
        return d;
    // The record is a TASK_DESC_T for a one-packet message (its packet
    // count, at offset 2, is 1) and a data_attribute_t otherwise (zero
    // there: the attribute bits take one byte and the rest up to the
    // total is padding the stack clears). Both are at least 8 bytes.
    std::uint8_t head[8];
    std::memcpy(head, reinterpret_cast<const void*>(dwData), sizeof head);
    const unsigned packet_count = head[2] | (head[3] << 8);
    if (packet_count == 1) {
        TASK_DESC_T desc;
        std::memcpy(&desc, reinterpret_cast<const void*>(dwData), sizeof desc);
        d.kind = delivery_kind::one_packet;
        d.total = desc.u32TaskDataSize;
        return d;
    }
    data_attribute_t attribute;
    std::memcpy(&attribute, reinterpret_cast<const void*>(dwData), sizeof attribute);
    d.total = attribute.u32TotalTaskDataSize;
    d.kind = d.total == 0 ? delivery_kind::stray : d.total == nbytes ? delivery_kind::whole : delivery_kind::run;
    return d;
}

} // namespace orvex::tool
