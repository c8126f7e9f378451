// The physical layer over the real channel layer and virtual device, with a
// recording "session layer" above and a recording write hook below (the
// host's transport). Received bytes go in through the read hook, as a host
// hands them over.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "crc16.h"
#include "debug_capture.h"
#include "hal_p1.h"
#include "os.h"
#include "platform_device.h"
#include "portal_injector.h"
#include "recording_host.h"
#include "test_bytes.h"

namespace p1test {

using test_bytes::Bytes;
using test_bytes::cat;
using test_bytes::pattern;
using test_bytes::put_le16;
using test_support::Clock;
using test_support::Delivery;
using test_support::host;
using test_support::host_data;

// ---- Frames as the peer puts them on the wire.

inline Bytes data_frame(const u_int8_t mac[6], const Bytes& payload)
{
    Bytes f = {0xAB, 0xFE, 0x19, static_cast<u_int8_t>(payload.size())};
    f.insert(f.end(), mac, mac + 6);
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    put_le16(f, calc_crc16_xmodem(f.data() + 2, 10));
    put_le16(f, 0xCFEF);
    return f;
}

inline Bytes ctrl_frame(u_int8_t tid, const Bytes& record)
{
    Bytes f = {0xAB, 0xFE, 0x01, tid};
    f.insert(f.end(), record.begin(), record.end());
    put_le16(f, calc_crc16_xmodem(f.data() + 2, 10));
    put_le16(f, 0xCFEF);
    return f;
}

inline Bytes warning_frame() { return ctrl_frame(20, {1, 0, 0, 0, 0, 0, 0, 0}); }

// Checks one data frame as this layer writes it and returns its payload.
inline Bytes payload_of(const Bytes& f, const u_int8_t mac[6])
{
    EXPECT_GE(f.size(), 16u);
    if (f.size() < 16)
        return {};
    const size_t len = f[3];
    EXPECT_EQ(f.size(), len + 16);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 3), (Bytes{0xAB, 0xFE, 0x19}));
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), Bytes(mac, mac + 6));
    EXPECT_EQ(f[10], 0);
    EXPECT_EQ(f[11], 0);
    const u_int16_t crc = calc_crc16_xmodem(f.data() + 2, 10);
    EXPECT_EQ(f[12 + len], static_cast<u_int8_t>(crc));
    EXPECT_EQ(f[13 + len], static_cast<u_int8_t>(crc >> 8));
    EXPECT_EQ(f[14 + len], 0xEF);
    EXPECT_EQ(f[15 + len], 0xCF);
    return Bytes(f.begin() + 12, f.begin() + 12 + len);
}

// ---- What crossed the lower edge, with a condition to wait on. What goes
// up to the session layer is recorded by the recording host.
struct Written {
    Bytes bytes;
    unsigned int* dwData;
    Clock::time_point at;
};

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Written> written;
    int hook_result = 0;
    // Runs inside the write hook, after recording, with the frame's index.
    std::function<void(size_t)> on_write;

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
    size_t written_count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return written.size();
    }
};

inline Recorder& recorder()
{
    static Recorder* r = new Recorder;  // outlives threads still running at exit
    return *r;
}

inline int record_write(struct device*, const void* buf, unsigned int n, unsigned int* dwData)
{
    Recorder& r = recorder();
    const auto* p = static_cast<const u_int8_t*>(buf);
    size_t index;
    std::function<void(size_t)> action;
    int result;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        index = r.written.size();
        r.written.push_back({Bytes(p, p + n), dwData, Clock::now()});
        action = r.on_write;
        result = r.hook_result;
    }
    r.changed.notify_all();
    if (action)
        action(index);
    return result;
}

inline int record_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t)
{
    ADD_FAILURE() << "the session layer's event callback is never called";
    return 0;
}

// A registered and opened physical layer with the hooks exchanged.
class P1Stack : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = hal_p1_register(host_data, record_event, 0);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->open(0, nullptr), 0);
        ASSERT_NE(portal_injector(), nullptr);
        ASSERT_EQ(portal_injector()(&read_hook, record_write), 0);
        ASSERT_NE(read_hook, nullptr);
    }
    // The layers' threads stop before the capture goes away.
    void TearDown() override { table->close(); }

    // Debugger output from here to the end of the test.
    DebugCapture& trace()
    {
        if (!trace_)
            trace_ = std::make_unique<DebugCapture>();
        return *trace_;
    }

    int receive(const Bytes& bytes)
    {
        Bytes copy = bytes;
        return read_hook(nullptr, copy.data(), static_cast<unsigned>(copy.size()), nullptr);
    }

    int write(u_int64_t tag, const Bytes& bytes, const u_int8_t mac[6])
    {
        TASK_DESC_T desc{};
        std::memcpy(desc.u8DestMac, mac, 6);
        return table->write(tag, bytes.data(), static_cast<unsigned>(bytes.size()),
                            reinterpret_cast<unsigned int*>(&desc), 0);
    }

    IO_HANDLE_T* table = nullptr;
    hook_read read_hook = nullptr;

private:
    std::unique_ptr<DebugCapture> trace_;
};

}  // namespace p1test
