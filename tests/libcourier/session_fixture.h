// The whole stack below the host API (session layer, physical layer,
// channel layer, virtual device) with a recording host above and the
// scripted remote device behind the hooks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hal_p2.h"
#include "log.h"
#include "recording_host.h"
#include "remote_device.h"

namespace session_test {

using remote::Bytes;
using remote::Clock;
using test_bytes::pattern;
using test_support::Delivery;
using test_support::Host;
using test_support::host;
using test_support::host_data;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The host's address, the address part of every tag it sends with.
inline const u_int8_t kHostAddress[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
inline const u_int8_t kPeerB[6] = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76};

inline u_int64_t host_tag(unsigned id) { return utag_make(kHostAddress, id, 0); }
inline u_int64_t peer_tag(const u_int8_t address[6], unsigned task) { return utag_make(address, task, 0); }

// Bytes without the start bytes of either protocol's frames, for traffic
// that must stay stray bytes end to end.
inline Bytes text(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<u_int8_t>('a' + i % 26);
    return b;
}

// Events the host's event callback received: tag, number, lparam, dwData.
struct Event {
    u_int64_t tag;
    unsigned number;
    uintptr_t lparam, dwData;
};
inline std::vector<Event>& host_events()
{
    static auto* events = new std::vector<Event>;
    return *events;
}

inline int host_event(const u_int64_t tag, const unsigned int number, const uintptr_t lparam, uintptr_t dwData)
{
    host_events().push_back({tag, number, lparam, dwData});
    return 42;
}

struct Options {
    bool wait = true;
    u_int16_t packet_size = 0;
    bool skip_p2 = false;
    bool skip_p1 = false;
    const u_int8_t* dest = remote::kDeviceAddress;
};

inline WriteParam_T write_param(const Options& o)
{
    WriteParam_T p = {};
    p.bSkipP2Protocol = o.skip_p2;
    p.bSkipP1Protocol = o.skip_p1;
    std::memcpy(p.uDestMac, o.dest, 6);
    p.bwait = o.wait;
    p.u16PacketSize = o.packet_size;
    return p;
}

// A write on a thread of its own. Should a test end while it still waits,
// closing the layer releases it.
class AsyncSend {
public:
    explicit AsyncSend(std::function<int()> send) : thread_([this, send] { result_ = send(); }) {}
    ~AsyncSend()
    {
        if (thread_.joinable()) {
            hal_p2_close();
            thread_.join();
        }
    }
    AsyncSend(const AsyncSend&) = delete;
    AsyncSend& operator=(const AsyncSend&) = delete;
    int result()
    {
        thread_.join();
        return result_;
    }

private:
    int result_ = -100;
    std::thread thread_;
};

class SessionLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = hal_p2_register(host_data, host_event, 0);
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->open(0, nullptr), E_OK);
        ASSERT_TRUE(device.attach());
    }

    // Threads stop before the fixture's objects go; closing is prompt.
    void TearDown() override
    {
        host().set_on_delivery(nullptr);
        device.detach();
        const auto start = Clock::now();
        EXPECT_EQ(table->close(), E_OK);
        EXPECT_LT(Clock::now() - start, 1s);
    }

    int send(unsigned id, const Bytes& bytes, Options o = {})
    {
        WriteParam_T p = write_param(o);
        return table->write(host_tag(id), bytes.data(), static_cast<unsigned>(bytes.size()),
                            reinterpret_cast<unsigned int*>(&p), 0);
    }

    int set(unsigned cmd, unsigned lParam, uintptr_t wParam = 0) { return table->set(0, cmd, wParam, lParam); }

    // Whether the calling thread's last write was delivered, as the layer kept it.
    int delivered() { return table->get(0, CMD_SESSION_GET_SEND_RESULT, 0, 0); }

    // Data frames the device received for packet `id` of task `task`.
    size_t copies_of(unsigned task, unsigned id)
    {
        size_t n = 0;
        for (const auto& f : device.frames())
            n += f.data && f.desc.u16TaskID == task && f.desc.u16PacketID == id;
        return n;
    }

    IO_HANDLE_T* table = nullptr;
    remote::RemoteDevice device;
};

} // namespace session_test
