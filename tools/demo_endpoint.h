// One end of the demo: the stack started through the host API over a byte
// stream, with what arrives collected by message number. The device peer
// and the host example each run one.
#pragma once

#include <cstdint>
#include <vector>

#include "demo_scenario.h"
#include "os_process.h"

namespace demo {

// The messages delivered to this end. The stack's receive thread delivers
// into it until the process ends, so it is never destroyed.
Inbox& endpoint_inbox();

// Starts the stack through the host API, installs the stream's write hook
// and starts its reader once the read hook is held (until then received
// bytes wait in the stream instead of being dropped). A log level above 0
// sets the stack's threshold.
bool start_endpoint(os_stream_t* stream, long log_level);

// Sends without waiting for the stack's completion: the other end's answer
// is what the demo waits for, with its own time-out, so that a peer that is
// gone cannot hold this program for the stack's 300 s.
bool send_without_waiting(unsigned id, const std::vector<uint8_t>& bytes, const uint8_t local[6],
                          const uint8_t dest[6]);

}  // namespace demo
