// The byte-stream link of a host program: the stack's write hook puts each
// block it is given on the stream, and a reader thread hands every block
// that arrives to a receive function (the program's notification of
// received data). One link per process, since the write hook has no
// context of its own.
#ifndef ORVEX_TESTS_SUPPORT_STREAM_LINK_H
#define ORVEX_TESTS_SUPPORT_STREAM_LINK_H

#include <cstdint>

#include "os_process.h"

struct device;

// Receives `n` bytes read from the stream; `buf` is valid during the call.
using link_receive_fn = void (*)(const void* buf, unsigned int n);

// Takes over `stream` and starts the reader. The stream stays until the
// process ends: the stack may call the write hook at any time.
bool link_open(os_stream_t* stream, link_receive_fn receive);

// The write hook (the virtual device's hook_write): writes the whole block
// as one piece, so blocks from concurrent senders never interleave.
// Returns nbyte, or -1 once the link is shut down or the peer is gone.
int link_write_hook(struct device* dev, const void* buf, unsigned int nbyte, unsigned int* dwData);

// Ends the sending direction; the peer reads end of stream after the
// blocks already written. Later writes fail.
void link_shutdown();

// Waits until the peer has ended its sending direction (the reader saw end
// of stream) and the reader has stopped. False after timeout_ms.
bool link_wait_closed(uint32_t timeout_ms);

// Whether the reader has seen end of stream (or a failed read).
bool link_closed();

// Bytes written and read so far, and writes refused.
struct link_counters {
    uint64_t bytes_sent;
    uint64_t bytes_received;
    uint64_t failed_writes;
};
link_counters link_counts();

#endif
