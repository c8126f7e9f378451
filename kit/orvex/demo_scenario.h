// The demo that the host example and the device peer both embed: which
// messages go which way, the bytes each carries, the small control
// messages that pace it, and how a side collects what it receives.
#ifndef ORVEX_KIT_ORVEX_DEMO_SCENARIO_H
#define ORVEX_KIT_ORVEX_DEMO_SCENARIO_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace demo {

// The default messages, sent each way in this order.
inline const std::vector<uint32_t> kDefaultSizes = {1, 1024, 4097, 65536, 1048576};

enum class Direction { host_to_device, device_to_host };

// Message numbers (the 13-bit id of the send tag); message i of a kind is
// number base + i.
constexpr unsigned kHostDataId = 0x001;   // host -> device: message i
constexpr unsigned kDeviceDataId = 0x100; // device -> host: message i
constexpr unsigned kRequestId = 0x200;    // host -> device: send me your message i
constexpr unsigned kVerdictId = 0x300;    // device -> host: what your message i looked like
constexpr unsigned kHelloId = 0x3FD;      // host -> device: are you up?
constexpr unsigned kReadyId = 0x3FE;      // device -> host: yes
constexpr unsigned kByeId = 0x3FF;        // host -> device: the demo is over
constexpr size_t kMaxMessages = 0xFF;

// The two ends' device addresses.
inline const uint8_t kHostMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const uint8_t kDeviceMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// The bytes of message `index` in direction `d`: a pseudo-random sequence
// fixed by direction, index and size, so that both ends know it.
std::vector<uint8_t> message_bytes(Direction d, unsigned index, size_t size);

// Control messages: little-endian 32-bit words.
struct Request {
    uint32_t index;
    uint32_t size;
};
enum class Outcome : uint32_t { intact = 0, altered = 1, wrong_size = 2, missing = 3 };
struct Verdict {
    uint32_t index;
    Outcome outcome;
    uint32_t received;  // bytes received
    uint32_t first_bad; // offset of the first wrong byte (altered only)
};
constexpr size_t kRequestSize = 8;
constexpr size_t kVerdictSize = 16;
constexpr size_t kByeSize = 4;
constexpr size_t kHelloSize = 4;
constexpr size_t kReadySize = 4;
std::vector<uint8_t> encode(const Request& r);
std::vector<uint8_t> encode(const Verdict& v);
bool decode(const std::vector<uint8_t>& bytes, Request& r);
bool decode(const std::vector<uint8_t>& bytes, Verdict& v);

// Compares what arrived for message `index` with what was sent.
Verdict check(Direction d, unsigned index, size_t expected_size, const std::vector<uint8_t>& got);
const char* outcome_text(Outcome o);

// Sizes as given on a command line ("1,1024,4097"); false if malformed. A
// message of 0 bytes is not part of a demo: nothing of it reaches the wire.
bool parse_sizes(const std::string& text, std::vector<uint32_t>& sizes);
std::string format_sizes(const std::vector<uint32_t>& sizes);

// Collects the deliveries of the stack's data callback by message number.
// A message is complete once its expected number of bytes has arrived (or
// more: then it is complete and oversized). Deliveries for numbers nobody
// expects, and repeats of a complete message, are counted, not kept.
class Inbox {
public:
    void expect(unsigned id, size_t size);
    // From the data callback: `n` bytes of message `id`.
    void deliver(unsigned id, const void* buf, size_t n);
    // Waits until message `id` is complete and takes it out of the inbox.
    bool take(unsigned id, uint32_t timeout_ms, std::vector<uint8_t>& bytes);
    // Waits until any message is complete and takes the first completed one.
    bool take_any(uint32_t timeout_ms, unsigned& id, std::vector<uint8_t>& bytes);
    uint64_t unexpected() const;
    uint64_t repeats() const;

private:
    struct Message {
        size_t size = 0;
        std::vector<uint8_t> bytes;
        bool complete = false;
        bool taken = false;
    };
    mutable std::mutex mutex_;
    std::condition_variable completed_;
    std::map<unsigned, Message> messages_;
    std::vector<unsigned> completion_order_;
    uint64_t unexpected_ = 0;
    uint64_t repeats_ = 0;
};

}  // namespace demo

#endif
