// Test fixtures for the host API, used as a host uses it: liborvex_win32 is
// loaded by name and its exports are called through standard-call
// pointers. Around it: a write hook that records every block the stack puts
// on the wire (and forwards it to a device peer when one is connected), a
// gate on the receive path that can hold back what the peer answers, and a
// reader of the recorded physical and session frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orvex_host.h"
#include "os.h"

// The eight exports, resolved by name.
struct HostApi {
    os_library_t* lib = nullptr;
    Orvex_Stub_LibStartup_fn LibStartup = nullptr;
    Orvex_Stub_LibShutdown_fn LibShutdown = nullptr;
    Orvex_Stub_SetParam_fn SetParam = nullptr;
    Orvex_Stub_GetParam_fn GetParam = nullptr;
    Orvex_Stub_RegisterCallback_fn RegisterCallback = nullptr;
    Orvex_Stub_SetHookDeviceWrite_fn SetHookDeviceWrite = nullptr;
    Orvex_Stub_NotifyReceivedData_fn NotifyReceivedData = nullptr;
    Orvex_Stub_SendData_fn SendData = nullptr;

    // Loads the library and resolves every export; false if any is missing.
    bool load();
};

// The process's host API; load() once per test.
HostApi& host_api();

// One block handed to the write hook.
struct WireBlock {
    std::vector<uint8_t> bytes;
    bool has_descriptor = false; // the extra word was a session task descriptor
    TASK_DESC_T descriptor{};
};

// The recording write hook.
namespace wire {
int write_hook(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData);
std::vector<WireBlock> blocks();
// What the hook answers when no peer is connected (default: the block size).
void set_result_without_peer(int result);
// Waits until `pred(blocks)` holds, at most `limit`.
bool wait_until(bool (*pred)(const std::vector<WireBlock>&), std::chrono::milliseconds limit);
}  // namespace wire

// A device peer program connected to this process: the stack's blocks go
// to it, and what it answers comes back through the gate into the stack.
namespace peer {
bool connect();
// While closed, what the peer answers is held back instead of being
// handed to the stack.
void close_gate();
void open_gate();
// Bytes held back since the gate closed.
size_t held_bytes();
bool wait_held(size_t at_least, std::chrono::milliseconds limit);
}  // namespace peer

// Decoded frames.
struct PhysicalDataFrame {
    std::vector<uint8_t> address; // 6 bytes
    std::vector<uint8_t> payload;
};
struct SessionDataFrame {
    unsigned packet_id, packet_count, task_id;
    uint32_t task_size;
    std::vector<uint8_t> payload;
};
// The physical data frames among the blocks (one frame per block).
std::vector<PhysicalDataFrame> physical_data_frames(const std::vector<WireBlock>& blocks);
// The session data frames carried by the payloads of physical data frames.
std::vector<SessionDataFrame> session_data_frames(const std::vector<PhysicalDataFrame>& frames);

std::vector<uint8_t> test_message(size_t size);
