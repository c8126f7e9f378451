// A scripted remote device behind the virtual device's hooks: the peer of
// both protocols, built from the stack's own physical and session frame
// builders and parsers.
//
// It decodes every block the stack writes (physical frames, the session
// frames inside them), answers data frames with responses and window
// notices with "ready" (or withholds, delays, duplicates or corrupts its
// answers on request), reassembles the stack's messages, and sends the
// stack session frames and whole messages of its own. What it sends goes
// through the read hook on a link thread of its own, in order, as a host's
// transport would hand received bytes over.
//
// One device per process (the hooks are process-wide); attach it after the
// stack has been registered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "hal_p2.h"
#include "p1_physical.h"
#include "test_bytes.h"

namespace remote {

using Bytes = test_bytes::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The device's own address, carried by the physical frames it sends.
extern const u_int8_t kDeviceAddress[6];

// A session frame the device received from the stack.
struct Frame {
    bool data = false;            // a data frame; otherwise a control frame
    unsigned frame_type = 0;      // control frames: 0 Ctrl, 1 Respone, 2 Event
    unsigned number = 0;          // control frames: the control frame number
    PACKET_DESC desc = {};
    PACKET_RESPONE_T response = {};
    u_int32_t total = 0;          // data frames: the task's declared size
    Bytes payload;                // data frames
    u_int64_t address = 0;        // destination address of the physical frames
    Clock::time_point at;
};

// One call of the write hook.
struct Write {
    Bytes bytes;
    bool unframed = false; // the extra word was a task descriptor: both protocols skipped
    TASK_DESC_T desc = {};
};

// A task of the stack, reassembled.
struct Message {
    unsigned task = 0;
    u_int32_t total = 0;
    Bytes bytes;
};

// How the device answers.
struct Behaviour {
    // Responses sent for a data frame: 0 withholds it, 2 duplicates it.
    std::function<int(const PACKET_DESC&)> acks = [](const PACKET_DESC&) { return 1; };
    bool answer_notices = true;     // "ready" for every window notice
    milliseconds response_delay{0}; // responses wait this long on the link
    int corrupt_responses = 0;      // the next n responses carry a broken checksum
    // Data frames lost on the way to the device: neither answered nor kept.
    std::function<bool(const PACKET_DESC&)> lose = [](const PACKET_DESC&) { return false; };
};

// Which packets of an outgoing message the link loses: packet id, and how
// often it has been sent before.
using LossRule = std::function<bool(unsigned id, unsigned earlier_sends)>;

class RemoteDevice {
public:
    RemoteDevice();
    ~RemoteDevice();
    RemoteDevice(const RemoteDevice&) = delete;
    RemoteDevice& operator=(const RemoteDevice&) = delete;

    // Installs the device as the host's write hook and takes the read hook.
    bool attach();
    // Removes the write hook and stops the link (also done on destruction).
    void detach();

    void set_behaviour(Behaviour behaviour);
    // Whether every frame and write is kept for the accessors (the benchmark
    // keeps counts and messages only).
    void keep_frames(bool keep);
    // The largest data frame the device's session parser accepts.
    void set_packet_size(u_int16_t size);

    // ---- What the stack sent.
    std::vector<Frame> frames() const;
    std::vector<Write> writes() const;
    std::vector<Message> messages() const;
    // Bytes outside session frames inside physical frames, and bytes
    // outside physical frames, in arrival order.
    Bytes session_stray() const;
    Bytes physical_stray() const;
    // Responses of the stack to the device's own packets, and its "ready"s.
    std::vector<PACKET_DESC> acks_received() const;
    unsigned ready_received() const;
    // Session data frames received so far.
    size_t data_frames_received() const;

    // Sees every block the stack writes (inbound false) and every block put
    // through the read hook (inbound true), on the thread that moves it,
    // before it moves. Set it before any traffic.
    void set_wire_tap(std::function<void(bool inbound, const u_int8_t* bytes, size_t n)> tap);

    // Waits until `condition` holds (it may call the accessors above).
    bool wait_until(const std::function<bool()>& condition, milliseconds limit = std::chrono::seconds(5)) const;

    // ---- Sending to the stack.
    // Frames built with the stack's codec, as bytes.
    static Bytes session_data_frame(const TASK_DESC_T& desc, const Bytes& payload);
    static Bytes session_ctrl_frame(unsigned frame_type, const PACKET_RESPONE_T& response, const PACKET_DESC& desc);
    // Physical data frames of at most `piece` payload bytes from `address`.
    static Bytes physical_frames(const Bytes& bytes, const u_int8_t address[6], size_t piece = 244);

    // Puts raw bytes on the link; they go through the read hook in one call.
    void deliver(Bytes raw, milliseconds delay = milliseconds(0));
    // One session data packet, in physical frames from `address`.
    void send_packet(const u_int8_t address[6], unsigned task, unsigned id, unsigned count, u_int32_t total,
                     const Bytes& payload);
    // A message as the transmit engine sends one: windows of `window`
    // packets, a notice after each window but the last, the next window after
    // the stack's "ready". Returns once every packet is acknowledged.
    bool send_message(const u_int8_t address[6], unsigned task, const Bytes& bytes, unsigned packet_size,
                      unsigned window = 4, milliseconds limit = std::chrono::seconds(5));
    // The same over a link that loses the packets `lost` names, resending
    // what is unacknowledged as the transmit engine does: after each "ready",
    // and `resend_after` after a last window.
    bool send_message_lossy(const u_int8_t address[6], unsigned task, const Bytes& bytes, unsigned packet_size,
                            unsigned window, const LossRule& lost, milliseconds resend_after,
                            milliseconds limit = std::chrono::seconds(20));

private:
    struct Stream; // the session byte stream of one address
    struct Partial {
        unsigned count = 0;
        u_int32_t total = 0;
        std::map<unsigned, Bytes> packets;
    };
    struct Outgoing {
        Clock::time_point due;
        Bytes bytes;
    };

    static int on_write(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData);

    void received(const u_int8_t* bytes, size_t n, unsigned int* dwData);
    void receive_physical();
    void session_bytes(u_int64_t address, const u_int8_t* p, size_t n);
    void session_frame(u_int64_t address, const u_int8_t* f, unsigned frame_type);
    bool take_packet(u_int64_t address, const u_int8_t* p, size_t n, const TASK_DESC_T& desc);
    void respond(u_int64_t address, unsigned frame_type, const PACKET_RESPONE_T& response, const PACKET_DESC& desc);
    void queue(Bytes bytes, milliseconds delay);
    void changed();
    void link_loop();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    unsigned long version_ = 0;

    Behaviour behaviour_;
    hal_p2_config_t config_;
    Bytes p1_buffer_;
    std::map<u_int64_t, Stream*> streams_;
    std::map<unsigned, Partial> partial_;

    std::vector<Frame> frames_;
    std::vector<Write> writes_;
    std::vector<Message> messages_;
    Bytes session_stray_;
    Bytes physical_stray_;
    std::vector<PACKET_DESC> acks_;
    unsigned ready_ = 0;
    size_t data_frames_ = 0;
    bool record_payloads_ = true;

    std::function<void(bool, const u_int8_t*, size_t)> wire_tap_;
    hook_read read_hook_ = nullptr;
    std::deque<Outgoing> link_;
    std::condition_variable link_changed_; // the link thread's own, so watchers' wake-ups do not reach it
    bool stop_ = false;
    std::thread link_thread_;
};

} // namespace remote
