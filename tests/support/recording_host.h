// A recording data callback for the layer under test: every call is kept
// (tag, bytes, the fourth argument and the first 8 bytes of the record it
// points at, the time), with a condition to wait on and hooks that run
// inside a delivery.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "hal_interface.h"
#include "test_bytes.h"

namespace test_support {

using test_bytes::Bytes;
using Clock = std::chrono::steady_clock;

struct Delivery {
    u_int64_t tag = 0;
    Bytes bytes;
    uintptr_t dwData = 0;
    // The head of the record at dwData (a data_attribute_t, or the
    // TASK_DESC_T of a one-packet task); zero without one.
    u_int8_t word[8] = {};
    Clock::time_point at;
};

struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> deliveries;
    // Runs inside every delivery, before recording it.
    std::function<void(const Delivery&)> on_delivery;
    // Runs once, inside the next delivery, before recording it.
    std::function<void()> on_next_delivery;

    void set_on_delivery(std::function<void(const Delivery&)> action)
    {
        std::lock_guard<std::mutex> lock(mutex);
        on_delivery = std::move(action);
    }
    void set_on_next_delivery(std::function<void()> action)
    {
        std::lock_guard<std::mutex> lock(mutex);
        on_next_delivery = std::move(action);
    }
    std::vector<Delivery> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries;
    }
    static size_t bytes_in(const std::vector<Delivery>& all, u_int64_t tag)
    {
        size_t n = 0;
        for (const auto& d : all)
            n += d.tag == tag ? d.bytes.size() : 0;
        return n;
    }
    size_t bytes_of(u_int64_t tag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes_in(deliveries, tag);
    }
    Bytes joined(u_int64_t tag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Bytes out;
        for (const auto& d : deliveries)
            if (d.tag == tag)
                out.insert(out.end(), d.bytes.begin(), d.bytes.end());
        return out;
    }
    // `pred` gets the deliveries so far (under the host's lock).
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(deliveries); });
    }
};

inline Host& host()
{
    static Host* h = new Host; // outlives threads still running at exit
    return *h;
}

// The data callback that records into host().
inline int host_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t dwData)
{
    Host& h = host();
    Delivery d;
    d.tag = tag;
    const auto* p = static_cast<const u_int8_t*>(buf);
    d.bytes.assign(p, p + n);
    d.dwData = dwData;
    if (dwData != 0)
        std::memcpy(d.word, reinterpret_cast<const void*>(dwData), sizeof d.word);
    d.at = Clock::now();
    std::function<void(const Delivery&)> action;
    std::function<void()> once;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        action = h.on_delivery;
        once.swap(h.on_next_delivery);
    }
    if (once)
        once();
    if (action)
        action(d);
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.deliveries.push_back(std::move(d));
    }
    h.changed.notify_all();
    return 0;
}

}  // namespace test_support
