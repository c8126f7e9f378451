#include "endpoint/delivery.h"

#include <cstring>
#include <utility>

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
    if (orvex_delivery_is_one_packet(dwData)) {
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

bool message_assembler::add(const delivery& d, std::vector<std::uint8_t>& complete)
{
    if (d.kind == delivery_kind::stray)
        return false;
    if (d.kind != delivery_kind::run) {
        complete.assign(d.data, d.data + d.size);
        return true;
    }
    std::vector<std::uint8_t>& bytes = partial_[d.tag];
    bytes.insert(bytes.end(), d.data, d.data + d.size);
    if (bytes.size() < d.total)
        return false;
    complete = std::move(bytes);
    partial_.erase(d.tag);
    return true;
}

std::vector<message_assembler::cut_off> message_assembler::drop_partial()
{
    std::vector<cut_off> cut;
    for (const auto& [tag, bytes] : partial_)
        cut.push_back({utag_id(tag), bytes.size()});
    partial_.clear();
    return cut;
}

} // namespace orvex::tool
