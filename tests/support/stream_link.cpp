#include "stream_link.h"

#include <atomic>

namespace {

struct stream_link {
    os_stream_t* stream = nullptr;
    link_receive_fn receive = nullptr;
    os_critical_section_t* write_lock = nullptr;
    bool shut_down = false; // under write_lock
    os_thread_t* reader = nullptr;
    os_event_t* reader_done = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> failed_writes{0};
};

stream_link _link;

void link_reader(void*)
{
    unsigned char buf[4096];
    for (;;) {
        const long n = os_stream_read(_link.stream, buf, sizeof buf);
        if (n <= 0)
            break;
        _link.bytes_received += static_cast<uint64_t>(n);
        _link.receive(buf, static_cast<unsigned int>(n));
    }
    _link.closed = true;
    os_event_set(_link.reader_done);
}

}  // namespace

bool link_open(os_stream_t* stream, link_receive_fn receive)
{
    if (stream == nullptr || receive == nullptr || _link.stream != nullptr)
        return false;
    _link.write_lock = os_cs_create();
    _link.reader_done = os_event_create(1, 0);
    if (_link.write_lock == nullptr || _link.reader_done == nullptr)
        return false;
    _link.stream = stream;
    _link.receive = receive;
    _link.reader = os_thread_start(link_reader, nullptr);
    return _link.reader != nullptr;
}

int link_write_hook(struct device*, const void* buf, unsigned int nbyte, unsigned int*)
{
    if (_link.write_lock == nullptr)
        return -1;
    os_cs_guard guard(_link.write_lock);
    if (_link.shut_down || os_stream_write(_link.stream, buf, nbyte) != 0) {
        ++_link.failed_writes;
        return -1;
    }
    _link.bytes_sent += nbyte;
    return static_cast<int>(nbyte);
}

void link_shutdown()
{
    if (_link.write_lock == nullptr)
        return;
    os_cs_guard guard(_link.write_lock);
    if (!_link.shut_down)
        os_stream_shutdown(_link.stream);
    _link.shut_down = true;
}

bool link_wait_closed(uint32_t timeout_ms)
{
    if (_link.reader == nullptr)
        return true;
    if (os_event_wait(_link.reader_done, timeout_ms) != OS_WAIT_SIGNALED)
        return false;
    os_thread_join(_link.reader);
    _link.reader = nullptr;
    return true;
}

bool link_closed() { return _link.closed; }

link_counters link_counts()
{
    return link_counters{_link.bytes_sent, _link.bytes_received, _link.failed_writes};
}
