#include "remote_device.h"

#include <algorithm>
#include <cstring>

#include "os.h"
#include "portal_injector.h"

namespace remote {

const u_int8_t kDeviceAddress[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

namespace {

RemoteDevice* g_device = nullptr;

// ---- Frame builders: the codec writes through a table whose write
// appends to the calling thread's capture buffer.
thread_local Bytes* t_capture = nullptr;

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

IO_HANDLE_T g_capture_table = {capture_open, capture_read,    capture_write,  capture_set,
                               capture_set,  capture_suspend, capture_resume, capture_close};

hal_p2_config_t g_builder_config = HAL_P2_CONFIG_DEFAULTS;

P2_INTERFACE_T builder_p2()
{
    return P2_INTERFACE_T{&g_capture_table, nullptr, nullptr, nullptr, &g_builder_config};
}

P1_INTERFACE_T builder_p1() { return P1_INTERFACE_T{&g_capture_table, nullptr, nullptr}; }

struct capture_scope {
    explicit capture_scope(Bytes* target) { t_capture = target; }
    ~capture_scope() { t_capture = nullptr; }
};


PACKET_DESC read_desc(uintptr_t address)
{
    PACKET_DESC desc;
    std::memcpy(&desc, reinterpret_cast<const void*>(address), sizeof desc);
    return desc;
}

} // namespace

// The session parser state of one address.
struct RemoteDevice::Stream {
    p2_swap_t swap = {};
};

RemoteDevice::RemoteDevice() : config_(HAL_P2_CONFIG_DEFAULTS)
{
    g_device = this;
    link_thread_ = std::thread([this] { link_loop(); });
}

RemoteDevice::~RemoteDevice()
{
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

bool RemoteDevice::send_message(const u_int8_t address[6], unsigned task, const Bytes& bytes, unsigned packet_size,
                                unsigned window, milliseconds limit)
{
    const unsigned count = static_cast<unsigned>((bytes.size() + packet_size - 1) / packet_size);
    const auto total = static_cast<u_int32_t>(bytes.size());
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
    O_HANDLE_T handlers = {&RemoteDevice::on_p1_data, &RemoteDevice::on_p1_event};
    p1_swap_t swap = {p1_buffer_.data(), static_cast<u_int16_t>(p1_buffer_.size())};
    P1_INTERFACE_T itf = {nullptr, &handlers, &swap};
    p1_packet_rx_process(&itf, 0, p1_buffer_.data(), static_cast<u_int16_t>(p1_buffer_.size()));
    p1_buffer_.resize(swap.rx_size);
    changed();
}

int RemoteDevice::on_p1_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t)
{
    RemoteDevice& self = *g_device;
    const auto* p = static_cast<const u_int8_t*>(buf);
    const u_int64_t address = utag_mac(tag);
    if (address == 0) {
        self.physical_stray_.insert(self.physical_stray_.end(), p, p + n);
        return 0;
    }
    Stream*& stream = self.streams_[address];
    if (stream == nullptr)
        stream = new Stream;
    p2_swap_t& swap = stream->swap;
    const size_t room = P2_SWAP_SIZE - 1 - swap.rx_size;
    const size_t take = std::min<size_t>(room, n);
    std::memcpy(swap.rx_buf + swap.rx_size, p, take);
    swap.rx_size = static_cast<u_int16_t>(swap.rx_size + take);
    O_HANDLE_T handlers = {&RemoteDevice::on_p2_data, &RemoteDevice::on_p2_event};
    const P2_INTERFACE_T itf = {nullptr, &handlers, &swap, nullptr, &self.config_};
    p2_packet_recv_process(&itf, address, swap.rx_buf, swap.rx_size);
    return 0;
}

int RemoteDevice::on_p1_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }

int RemoteDevice::on_p2_event(const u_int64_t tag, const unsigned int number, const uintptr_t lparam, uintptr_t dwData)
{
    RemoteDevice& self = *g_device;
    PACKET_RESPONE_T response;
    std::memcpy(&response, reinterpret_cast<const void*>(lparam), sizeof response);
    const PACKET_DESC desc = read_desc(dwData);
    const u_int64_t address = utag_mac(tag);

    if (number == E_RX_RECV_SUCCESS) {
        // A good data frame the data handler kept.
        const int answers = self.behaviour_.acks(desc);
        for (int i = 0; i < answers; ++i)
            self.respond(address, eFrameType_Respone, response, desc);
        return 0;
    }
    Frame frame;
    frame.number = number;
    // The record lies inside the frame, 12 bytes from its start.
    frame.frame_type = reinterpret_cast<const u_int8_t*>(lparam)[-10] >> 3;
    frame.desc = desc;
    frame.response = response;
    frame.address = address;
    frame.at = Clock::now();
    if (self.record_payloads_)
        self.frames_.push_back(frame);
    if (number != E_RESPONE)
        return 0;
    switch (response.u8Status) {
    case E_REMOTE_RECV_SUCCESS:
        self.acks_.push_back(desc);
        break;
    case E_REMOTE_RECV_READY:
        ++self.ready_;
        break;
    case E_REMOTE_SEND_COMPLETE:
        if (self.behaviour_.answer_notices) {
            const PACKET_RESPONE_T ready = {E_REMOTE_RECV_READY, 0, 0, 0};
            self.respond(address, eFrameType_Respone, ready, PACKET_DESC{0, 0, 0});
        }
        break;
    default:
        break;
    }
    return 0;
}

int RemoteDevice::on_p2_data(const u_int64_t tag, const void* buf, const unsigned int n, uintptr_t dwData)
{
    RemoteDevice& self = *g_device;
    const auto* p = static_cast<const u_int8_t*>(buf);
    if (dwData == 0) {
        self.session_stray_.insert(self.session_stray_.end(), p, p + n);
        return 0;
    }
    TASK_DESC_T desc;
    std::memcpy(&desc, reinterpret_cast<const void*>(dwData), sizeof desc);
    // Lost on the way: neither kept nor answered.
    if (self.behaviour_.lose(desc.tPktDesc))
        return -1;
    ++self.data_frames_;
    if (self.record_payloads_) {
        Frame frame;
        frame.data = true;
        frame.desc = desc.tPktDesc;
        frame.total = desc.u32TaskDataSize;
        frame.payload.assign(p, p + n);
        frame.address = utag_mac(tag);
        frame.at = Clock::now();
        self.frames_.push_back(std::move(frame));
    }
    const unsigned task = desc.tPktDesc.u16TaskID;
    Partial& partial = self.partial_[task];
    partial.count = desc.tPktDesc.u16PacketCnt;
    partial.total = desc.u32TaskDataSize;
    partial.packets.emplace(desc.tPktDesc.u16PacketID, Bytes(p, p + n));
    if (partial.packets.size() >= partial.count) {
        Message message;
        message.task = task;
        message.total = partial.total;
        for (auto& entry : partial.packets)
            message.bytes.insert(message.bytes.end(), entry.second.begin(), entry.second.end());
        self.messages_.push_back(std::move(message));
        self.partial_.erase(task);
    }
    return 0;
}

void RemoteDevice::respond(u_int64_t address, unsigned frame_type, const PACKET_RESPONE_T& response,
                           const PACKET_DESC& desc)
{
    Bytes frame = session_ctrl_frame(frame_type, response, desc);
    if (behaviour_.corrupt_responses > 0) {
        --behaviour_.corrupt_responses;
        frame[16] ^= 0x01; // the checksum
    }
    (void)address; // the device answers from its one address
    queue(physical_frames(frame, kDeviceAddress), behaviour_.response_delay);
}

} // namespace remote
