#include "decode/exchange.h"

#include "frame_scan.h"
#include "orvex_records.h"

namespace orvex::capture {

void exchange_tracker::account(frame_record& r, decode_summary& summary)
{
    const int d = r.dir == direction::inbound ? 0 : 1;
    const std::uint64_t a = address_key(r.address);
    if (r.kind == frame_kind::data) {
        auto& t = tasks_[{d, a, r.task_id}];
        // Another packet count, or a new packet after completion: a new
        // message under the same number.
        if (t.count != r.packet_count || (t.complete && t.packets.count(r.packet_id) == 0)) {
            t = task_progress{};
            t.count = r.packet_count;
        }
        r.resend = !t.packets.insert(r.packet_id).second;
        if (r.resend)
            ++summary.resent_packets;
        awaiting_ack_[{d, a, r.task_id, r.packet_id}] = r.timestamp_us;
    } else if (r.frame_type == eFrameType_Respone && r.tid == E_RESPONE && r.status == E_REMOTE_RECV_SUCCESS) {
        auto it = awaiting_ack_.find({1 - d, a, r.task_id, r.packet_id});
        if (it != awaiting_ack_.end()) {
            r.round_trip_us = static_cast<std::int64_t>(r.timestamp_us - it->second);
            summary.round_trips_us.push_back(r.round_trip_us);
            awaiting_ack_.erase(it);
        }
        auto task = tasks_.find({1 - d, a, r.task_id});
        if (task == tasks_.end())
            return;
        task_progress& t = task->second;
        if (t.count != r.packet_count || t.packets.count(r.packet_id) == 0)
            return;
        t.acknowledged.insert(r.packet_id);
        if (!t.complete && t.acknowledged.size() >= t.count) {
            t.complete = true;
            ++summary.messages_completed;
        }
    }
}

} // namespace orvex::capture
