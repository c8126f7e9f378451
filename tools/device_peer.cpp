// The device peer: plays the remote device for the host example and for
// the host API's tests. Like any host, it runs the whole stack through the
// host API over the stream named by its last argument; its session engine
// acknowledges every packet and answers window notices by itself. On top it
// serves the demo: it answers the host's hello once its stack is up, checks
// each message the host sends against the demo's bytes and answers with a
// verdict, sends its own message i when the
// host asks for it, and ends at the host's goodbye or at end of stream.
//
//   orvex_device_peer [--sizes a,b,...] [--alter N] [--log-level L] <stream>
//
// --sizes     the sizes of the host's messages (default: the demo's five)
// --alter N   flip one byte of its own message N before sending it, to show
//             that the host's check sees it
// --log-level the stack's log threshold (1 verbose ... 7 silent)
//
// Exit code: 0 when the host said goodbye and everything it sent was intact
// and every message asked for was sent; 1 otherwise; 2 when it could not
// start; 3 when the stream ended without a goodbye.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo_endpoint.h"
#include "demo_scenario.h"
#include "stream_link.h"

namespace {

demo::Inbox& _inbox = demo::endpoint_inbox();

bool send_message(unsigned id, const std::vector<uint8_t>& bytes)
{
    return demo::send_without_waiting(id, bytes, demo::kDeviceMac, demo::kHostMac);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<uint32_t> sizes = demo::kDefaultSizes;
    long alter = -1;
    long log_level = 0;
    os_stream_t* stream = argc > 1 ? os_stream_from_argument(argv[argc - 1]) : nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 2 < argc;
        if (arg == "--sizes" && has_value && demo::parse_sizes(argv[i + 1], sizes))
            ++i;
        else if (arg == "--alter" && has_value)
            alter = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--log-level" && has_value)
            log_level = std::strtol(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "device peer: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (stream == nullptr) {
        std::fprintf(stderr, "device peer: started without a stream\n");
        return 2;
    }

    for (size_t i = 0; i < sizes.size(); ++i) {
        _inbox.expect(demo::kHostDataId + static_cast<unsigned>(i), sizes[i]);
        _inbox.expect(demo::kRequestId + static_cast<unsigned>(i), demo::kRequestSize);
    }
    _inbox.expect(demo::kHelloId, demo::kHelloSize);
    _inbox.expect(demo::kByeId, demo::kByeSize);

    if (!demo::start_endpoint(stream, log_level)) {
        std::fprintf(stderr, "device peer: the stack did not start\n");
        return 2;
    }

    bool ok = true;
    bool goodbye = false;
    while (!goodbye) {
        unsigned id = 0;
        std::vector<uint8_t> bytes;
        if (!_inbox.take_any(200, id, bytes)) {
            if (link_closed())
                break;
            continue;
        }
        if (id == demo::kByeId) {
            goodbye = true;
        } else if (id == demo::kHelloId) {
            ok = send_message(demo::kReadyId, std::vector<uint8_t>(demo::kReadySize, 0)) && ok;
        } else if (id >= demo::kRequestId && id < demo::kRequestId + sizes.size()) {
            demo::Request request{};
            if (!demo::decode(bytes, request) || request.index != id - demo::kRequestId) {
                ok = false;
                continue;
            }
            std::vector<uint8_t> message = demo::message_bytes(demo::Direction::device_to_host, request.index,
                                                               request.size);
            if (alter == static_cast<long>(request.index) && !message.empty())
                message[message.size() / 2] ^= 0x01;
            ok = send_message(demo::kDeviceDataId + request.index, message) && ok;
        } else {
            const unsigned index = id - demo::kHostDataId;
            const demo::Verdict verdict =
                demo::check(demo::Direction::host_to_device, index, sizes[index], bytes);
            ok = verdict.outcome == demo::Outcome::intact && ok;
            ok = send_message(demo::kVerdictId + index, demo::encode(verdict)) && ok;
        }
    }

    // Goodbye: end the sending direction, then wait for the host to end its.
    link_shutdown();
    link_wait_closed(10000);
    if (!goodbye)
        return 3;
    return ok ? 0 : 1;
}
