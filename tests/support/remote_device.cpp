#include "remote_device.h"

#include <algorithm>
#include <cstring>

#include "frame_bytes.h"
#include "frame_scan.h"
#include "os.h"
#include "portal_injector.h"

namespace remote {

const u_int8_t kDeviceAddress[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

namespace {

// The hook and the parser handlers are static and get no object pointer, so they find the device
// here. Constructing a second device would redirect them to it.
RemoteDevice* g_device = nullptr;

// ---- Frame builders: the codec writes through a table whose write
// appends to the calling thread's capture buffer.
thread_local Bytes* t_capture = nullptr;

// Needs a live capture_scope on the calling thread, because t_capture is null outside one. It
// reports the full count, as a write that took everything.
int capture_write(const u_int64_t, const void* buf, unsigned int n, unsigned int*, int)
{
    const auto* p = static_cast<const u_int8_t*>(buf);
    t_capture->insert(t_capture->end(), p, p + n);
    return static_cast<int>(n);
}

int capture_open(const unsigned int, unsigned int*) { return 0; }
int capture_read(const u_int64_t, void*, unsigned int, unsigned int*) { return 0; }
int capture_set(const u_int64_t, const unsigned int, uintptr_t, unsigned int) { return 0; }
int capture_suspend(const unsigned int, const int) { return 0; }
int capture_resume(const unsigned int) { return 0; }
int capture_close() { return 0; }

// The slots are filled by position, so their order must follow IO_HANDLE_T; the two set slots
// share one stub.
IO_HANDLE_T g_capture_table = {capture_open, capture_read,    capture_write,  capture_set,
                               capture_set,  capture_suspend, capture_resume, capture_close};

// Separate from config_, so set_packet_size changes what the device's parser accepts but not how
// frames are built.
hal_p2_config_t g_builder_config = HAL_P2_CONFIG_DEFAULTS;

P2_INTERFACE_T builder_p2()
{
    return P2_INTERFACE_T{&g_capture_table, nullptr, nullptr, nullptr, &g_builder_config};
}

P1_INTERFACE_T builder_p1() { return P1_INTERFACE_T{&g_capture_table, nullptr, nullptr}; }

// Scopes on one thread must not nest: the destructor clears the target instead of restoring an
// outer one.
struct capture_scope {
    explicit capture_scope(Bytes* target) { t_capture = target; }
    ~capture_scope() { t_capture = nullptr; }
};

} // namespace

// The session bytes of one address not yet parsed.
struct RemoteDevice::Stream {
    Bytes held;
};

RemoteDevice::RemoteDevice() : config_(HAL_P2_CONFIG_DEFAULTS)
{
    g_device = this;
    // Started last, once every member is initialised. The thread sleeps until attach supplies a
    // read hook.
    link_thread_ = std::thread([this] { link_loop(); });
}

RemoteDevice::~RemoteDevice()
{
    // Unhooks on_write and ends the link thread before the streams and g_device go, since the
    // parser handlers use both.
    detach();
    for (auto& entry : streams_)
        delete entry.second;
    g_device = nullptr;
}

bool RemoteDevice::attach()
{
    virt_dev_injector_fn inject = portal_injector();
    if (inject == nullptr)
        return false;
    hook_read read = nullptr;
    inject(&read, &RemoteDevice::on_write);
    std::lock_guard<std::mutex> lock(mutex_);
    read_hook_ = read;
    link_changed_.notify_all();
    return read_hook_ != nullptr;
}

void RemoteDevice::detach()
{
    if (virt_dev_injector_fn inject = portal_injector(); inject != nullptr) {
        hook_read ignored = nullptr;
        inject(&ignored, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    link_changed_.notify_all();
    if (link_thread_.joinable())
        link_thread_.join();
}

void RemoteDevice::set_behaviour(Behaviour behaviour)
{
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = std::move(behaviour);
}

void RemoteDevice::set_packet_size(u_int16_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.u16PacketSize = size;
}

void RemoteDevice::keep_frames(bool keep)
{
    std::lock_guard<std::mutex> lock(mutex_);
    record_payloads_ = keep;
}

// ---- Accessors.

std::vector<Frame> RemoteDevice::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<Write> RemoteDevice::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<Message> RemoteDevice::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

Bytes RemoteDevice::session_stray() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_stray_;
}

Bytes RemoteDevice::physical_stray() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return physical_stray_;
}

std::vector<PACKET_DESC> RemoteDevice::acks_received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return acks_;
}

unsigned RemoteDevice::ready_received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}

size_t RemoteDevice::data_frames_received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_frames_;
}

// The condition is evaluated with the mutex released because the accessors it calls take that
// mutex. Reading version_ beforehand closes the gap this opens: if a change arrives meanwhile,
// version_ differs from seen and the condition is tested again instead of sleeping through the
// notification. After a timeout with no change it gets one last test.
bool RemoteDevice::wait_until(const std::function<bool()>& condition, milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const unsigned long seen = version_;
        lock.unlock();
        if (condition())
            return true;
        lock.lock();
        // Only waits when nothing changed while the condition was evaluated.
        if (version_ == seen && changed_.wait_until(lock, deadline) == std::cv_status::timeout && version_ == seen) {
            lock.unlock();
            return condition();
        }
    }
}

// The caller must hold the mutex, or a watcher could miss the new version between its comparison
// and its wait.
void RemoteDevice::changed()
{
    ++version_;
    changed_.notify_all();
}

// ---- Builders.

Bytes RemoteDevice::session_data_frame(const TASK_DESC_T& desc, const Bytes& payload)
{
    Bytes frame;
    capture_scope capture(&frame);
    const P2_INTERFACE_T itf = builder_p2();
    p2_packet_send_dataframe(&itf, 0, payload.data(), static_cast<u_int16_t>(payload.size()),
                             reinterpret_cast<const unsigned int*>(&desc));
    return frame;
}

Bytes RemoteDevice::session_ctrl_frame(unsigned frame_type, const PACKET_RESPONE_T& response, const PACKET_DESC& desc)
{
    Bytes frame;
    capture_scope capture(&frame);
    const P2_INTERFACE_T itf = builder_p2();
    UFrame_DD record;
    record.PacketRespone = response;
    TASK_DESC_T pack = {};
    pack.tPktDesc = desc;
    p2_packet_send_ctrlframe(&itf, 0, static_cast<u_int8_t>(frame_type), E_RESPONE, &record, &pack);
    return frame;
}

Bytes RemoteDevice::physical_frames(const Bytes& bytes, const u_int8_t address[6], size_t piece)
{
    Bytes frames;
    capture_scope capture(&frames);
    const P1_INTERFACE_T itf = builder_p1();
    TASK_DESC_T desc = {};
    std::memcpy(desc.u8DestMac, address, 6);
    // Cuts the bytes into pieces, each in its own physical frame: 500 bytes at the default piece
    // of 244 give frames of 244, 244 and 12. Empty input gives no frames, and a piece of zero
    // would not advance.
    for (size_t offset = 0; offset < bytes.size(); offset += piece) {
        const size_t n = std::min(piece, bytes.size() - offset);
        p1_packet_send_dataframe(&itf, 0, bytes.data() + offset, static_cast<u_int16_t>(n),
                                 reinterpret_cast<const unsigned int*>(&desc));
    }
    return frames;
}

// ---- Sending.

void RemoteDevice::queue(Bytes bytes, milliseconds delay)
{
    // The caller must hold the mutex. Entries keep the order in which they were queued, whatever
    // their delay.
    link_.push_back({Clock::now() + delay, std::move(bytes)});
    link_changed_.notify_one();
}

void RemoteDevice::deliver(Bytes raw, milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queue(std::move(raw), delay);
}

void RemoteDevice::send_packet(const u_int8_t address[6], unsigned task, unsigned id, unsigned count, u_int32_t total,
                               const Bytes& payload)
{
    TASK_DESC_T desc = {};
    desc.tPktDesc = {static_cast<u_int16_t>(id), static_cast<u_int16_t>(count), static_cast<u_int16_t>(task)};
    desc.u32TaskDataSize = total;
    deliver(physical_frames(session_data_frame(desc, payload), address));
}

// Both packet_size and window must be nonzero. With 10 packets and a window of 4, it sends 0 to 3,
// 4 to 7, then 8 and 9, with a notice after each of the first two windows. The limit applies to
// each wait separately, not to the whole message. Empty input sends nothing and returns true.
bool RemoteDevice::send_message(const u_int8_t address[6], unsigned task, const Bytes& bytes, unsigned packet_size,
                                unsigned window, milliseconds limit)
{
    // Rounds up so that a partial last packet counts: 1000 bytes in packets of 300 give 1299 / 300
    // = 4, the last holding 100 bytes.
    const unsigned count = static_cast<unsigned>((bytes.size() + packet_size - 1) / packet_size);
    const auto total = static_cast<u_int32_t>(bytes.size());
    // Taken before anything is sent, so that earlier messages' acknowledgements are not counted
    // and quick ones are not missed. The count covers all tasks.
    const size_t acks_before = acks_received().size();
    for (unsigned start = 0; start < count; start += window) {
        const unsigned end = std::min(count, start + window);
        for (unsigned id = start; id < end; ++id) {
            const size_t offset = static_cast<size_t>(id) * packet_size;
            const size_t n = std::min<size_t>(packet_size, bytes.size() - offset);
            send_packet(address, task, id, count, total, Bytes(bytes.begin() + offset, bytes.begin() + offset + n));
        }
        if (end == count)
            break;
        // Read before the notice goes out; otherwise a quick "ready" could already be included and
        // the wait would time out.
        const unsigned ready_before = ready_received();
        const PACKET_RESPONE_T notice = {E_REMOTE_SEND_COMPLETE, 0, 0, 0};
        deliver(physical_frames(session_ctrl_frame(eFrameType_Ctrl, notice, PACKET_DESC{0, 0, 0}), address));
        if (!wait_until([&] { return ready_received() > ready_before; }, limit))
            return false;
    }
    return wait_until([&] { return acks_received().size() >= acks_before + count; }, limit);
}

void RemoteDevice::set_wire_tap(std::function<void(bool, const u_int8_t*, size_t)> tap)
{
    std::lock_guard<std::mutex> lock(mutex_);
    wire_tap_ = std::move(tap);
}

bool RemoteDevice::send_message_lossy(const u_int8_t address[6], unsigned task, const Bytes& bytes,
                                      unsigned packet_size, unsigned window, const LossRule& lost,
                                      milliseconds resend_after, milliseconds limit)
{
    const unsigned count = static_cast<unsigned>((bytes.size() + packet_size - 1) / packet_size);
    const auto total = static_cast<u_int32_t>(bytes.size());
    const size_t acks_before = acks_received().size();
    std::vector<unsigned> sends(count, 0);
    const auto unacknowledged = [&] {
        std::vector<bool> acked(count, false);
        const auto acks = acks_received();
        for (size_t i = acks_before; i < acks.size(); ++i)
            if (acks[i].u16TaskID == task && acks[i].u16PacketID < count)
                acked[acks[i].u16PacketID] = true;
        std::vector<unsigned> ids;
        for (unsigned id = 0; id < count; ++id)
            if (!acked[id])
                ids.push_back(id);
        return ids;
    };
    const auto deadline = Clock::now() + limit;
    for (std::vector<unsigned> left = unacknowledged(); !left.empty(); left = unacknowledged()) {
        if (Clock::now() > deadline)
            return false;
        const size_t in_window = std::min<size_t>(window, left.size());
        for (size_t i = 0; i < in_window; ++i) {
            const unsigned id = left[i];
            if (lost(id, sends[id]++))
                continue;
            const size_t offset = static_cast<size_t>(id) * packet_size;
            const size_t n = std::min<size_t>(packet_size, bytes.size() - offset);
            send_packet(address, task, id, count, total, Bytes(bytes.begin() + offset, bytes.begin() + offset + n));
        }
        if (in_window < left.size()) {
            // The answers to the window come before the "ready".
            const unsigned ready_before = ready_received();
            const PACKET_RESPONE_T notice = {E_REMOTE_SEND_COMPLETE, 0, 0, 0};
            deliver(physical_frames(session_ctrl_frame(eFrameType_Ctrl, notice, PACKET_DESC{0, 0, 0}), address));
            if (!wait_until([&] { return ready_received() > ready_before; }, limit))
                return false;
        } else {
            wait_until([&] { return unacknowledged().empty(); }, resend_after);
        }
    }
    return true;
}

void RemoteDevice::link_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stop_)
            return;
        if (link_.empty() || read_hook_ == nullptr) {
            link_changed_.wait(lock);
            continue;
        }
        if (Clock::now() < link_.front().due) {
            link_changed_.wait_until(lock, link_.front().due);
            continue;
        }
        Bytes bytes = std::move(link_.front().bytes);
        link_.pop_front();
        const hook_read read = read_hook_;
        const auto tap = wire_tap_;
        lock.unlock();
        if (tap)
            tap(true, bytes.data(), bytes.size());
        read(nullptr, bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
        lock.lock();
    }
}

// ---- Receiving what the stack writes.

int RemoteDevice::on_write(struct device*, const void* buf, unsigned int nbyte, unsigned int* dwData)
{
    if (g_device != nullptr && g_device->wire_tap_)
        g_device->wire_tap_(false, static_cast<const u_int8_t*>(buf), nbyte);
    if (g_device != nullptr)
        g_device->received(static_cast<const u_int8_t*>(buf), nbyte, dwData);
    return static_cast<int>(nbyte);
}

void RemoteDevice::received(const u_int8_t* bytes, size_t n, unsigned int* dwData)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Write write;
    write.bytes.assign(bytes, bytes + n);
    // Frames built by the physical layer come without an extra word; both
    // protocols skipped, the word is the session's task descriptor.
    if (dwData != nullptr) {
        write.unframed = true;
        std::memcpy(&write.desc, dwData, sizeof write.desc);
    }
    if (record_payloads_ || write.unframed)
        writes_.push_back(write);
    if (write.unframed) {
        physical_stray_.insert(physical_stray_.end(), bytes, bytes + n);
        changed();
        return;
    }

    p1_buffer_.insert(p1_buffer_.end(), bytes, bytes + n);
    receive_physical();
    changed();
}

// The physical frames in p1_buffer_, found with the frame scanner pass by
// pass as the physical codec finds them.
void RemoteDevice::receive_physical()
{
    std::size_t start = 0;
    while (start < p1_buffer_.size()) {
        const u_int8_t* window = p1_buffer_.data() + start;
        const frame_pass pass =
            p1_frame_search(window, static_cast<u_int32_t>(p1_buffer_.size() - start), nullptr, nullptr);
        if (pass.outcome == FRAME_PASS_WAIT)
            break;
        physical_stray_.insert(physical_stray_.end(), window, window + pass.skipped);
        start += pass.skipped;
        if (pass.outcome == FRAME_PASS_NONE)
            break;
        const u_int8_t* f = window + pass.skipped;
        // Control frames from the host ask the device nothing it answers.
        if (pass.frame.type == eFrameType_Data)
            session_bytes(utag_mac(utag_make(f + 4, 0, 0)), f + 12, f[3]);
        start += pass.frame.size;
    }
    p1_buffer_.erase(p1_buffer_.begin(), p1_buffer_.begin() + static_cast<std::ptrdiff_t>(start));
}

// Session bytes from `address`, taken up to what the receive engine's swap
// holds, and the frames they complete.
void RemoteDevice::session_bytes(u_int64_t address, const u_int8_t* p, size_t n)
{
    Stream*& stream = streams_[address];
    if (stream == nullptr)
        stream = new Stream;
    Bytes& held = stream->held;
    const size_t take = std::min<size_t>(P2_SWAP_SIZE - 1 - held.size(), n);
    held.insert(held.end(), p, p + take);
    std::size_t start = 0;
    while (start < held.size()) {
        const u_int8_t* window = held.data() + start;
        const frame_pass pass = p2_frame_search(window, static_cast<u_int32_t>(held.size() - start),
                                                ORVEX_WORD_LOAD(config_.u16PacketSize), nullptr, nullptr);
        if (pass.outcome == FRAME_PASS_WAIT)
            break;
        if (pass.outcome != FRAME_PASS_FRAME) {
            session_stray_.insert(session_stray_.end(), window, window + pass.skipped);
            start += pass.skipped;
            continue;
        }
        // What precedes a frame in its pass is dropped with it, as the codec does.
        session_frame(address, window + pass.skipped, pass.frame.type);
        start += pass.skipped + pass.frame.size;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(start));
}

void RemoteDevice::session_frame(u_int64_t address, const u_int8_t* f, unsigned frame_type)
{
    const PACKET_DESC desc = {frame_read_le16(f + 6), frame_read_le16(f + 8), frame_read_le16(f + 10)};
    if (frame_type == eFrameType_Data) {
        TASK_DESC_T task = {};
        task.tPktDesc = desc;
        task.u32TaskDataSize = frame_read_le32(f + 12);
        // A good data frame the device kept is acknowledged.
        if (!take_packet(address, f + f[3], frame_read_le16(f + 4), task))
            return;
        const PACKET_RESPONE_T receipt = {E_REMOTE_RECV_SUCCESS, 0, 0, 0};
        const int answers = behaviour_.acks(desc);
        for (int i = 0; i < answers; ++i)
            respond(address, eFrameType_Respone, receipt, desc);
        return;
    }
    Frame frame;
    frame.number = f[4];
    frame.frame_type = frame_type;
    frame.desc = desc;
    std::memcpy(&frame.response, f + 12, sizeof frame.response);
    frame.address = address;
    frame.at = Clock::now();
    if (record_payloads_)
        frames_.push_back(frame);
    if (frame.number != E_RESPONE)
        return;
    switch (frame.response.u8Status) {
    case E_REMOTE_RECV_SUCCESS:
        acks_.push_back(desc);
        break;
    case E_REMOTE_RECV_READY:
        ++ready_;
        break;
    case E_REMOTE_SEND_COMPLETE:
        if (behaviour_.answer_notices) {
            const PACKET_RESPONE_T ready = {E_REMOTE_RECV_READY, 0, 0, 0};
            respond(address, eFrameType_Respone, ready, PACKET_DESC{0, 0, 0});
        }
        break;
    default:
        break;
    }
}

// A data packet's payload; false when the behaviour loses it (neither kept
// nor answered).
bool RemoteDevice::take_packet(u_int64_t address, const u_int8_t* p, size_t n, const TASK_DESC_T& desc)
{
    if (behaviour_.lose(desc.tPktDesc))
        return false;
    ++data_frames_;
    if (record_payloads_) {
        Frame frame;
        frame.data = true;
        frame.desc = desc.tPktDesc;
        frame.total = desc.u32TaskDataSize;
        frame.payload.assign(p, p + n);
        frame.address = address;
        frame.at = Clock::now();
        frames_.push_back(std::move(frame));
    }
    const unsigned task = desc.tPktDesc.u16TaskID;
    Partial& partial = partial_[task];
    partial.count = desc.tPktDesc.u16PacketCnt;
    partial.total = desc.u32TaskDataSize;
    partial.packets.emplace(desc.tPktDesc.u16PacketID, Bytes(p, p + n));
    if (partial.packets.size() >= partial.count) {
        Message message;
        message.task = task;
        message.total = partial.total;
        for (auto& entry : partial.packets)
            message.bytes.insert(message.bytes.end(), entry.second.begin(), entry.second.end());
        messages_.push_back(std::move(message));
        partial_.erase(task);
    }
    return true;
}

void RemoteDevice::respond(u_int64_t address, unsigned frame_type, const PACKET_RESPONE_T& response,
                           const PACKET_DESC& desc)
{
    Bytes frame = session_ctrl_frame(frame_type, response, desc);
    // The bit is flipped before the physical frames are built around it, so the physical layer
    // accepts the block and the session checksum is what fails.
    if (behaviour_.corrupt_responses > 0) {
        --behaviour_.corrupt_responses;
        frame[16] ^= 0x01; // the checksum
    }
    (void)address; // the device answers from its one address
    // Uses queue rather than deliver, which would lock the mutex that received already holds.
    queue(physical_frames(frame, kDeviceAddress), behaviour_.response_delay);
}

} // namespace remote
