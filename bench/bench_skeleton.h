// The skeleton: the least a host stack of this design can do to move a
// message, and nothing more. bench_host_link runs it beside the stack, in
// the same two processes' shape, so the stack's figures can be read as
// ratios to it.
//
// What it keeps, as the stack does it on the wire and in its threads
// (checked with strace -f -c against the stack's runs):
// - the threads: the host's reader, a physical receive thread, a session
//   receive thread and a transmit thread per process, the sending host's
//   own thread blocked until the transmit thread finds nothing left;
// - the hand-offs: reader -> physical receive -> session receive through a
//   queue under a lock and a manual-reset event each (one event set per
//   1024-byte chunk of a read, as the channel layer cuts it, and one per
//   physical frame), session receive -> transmit by an event
//   on the last acknowledgement and on each "ready", transmit -> writer by
//   an event when nothing is left;
// - the session receive lock's scope: the session receive thread holds it
//   from taking its queue until its drain ends (parse, acknowledgement
//   writes with their yields, delivery), and the physical receive thread
//   takes it for each push, so the floor includes that contention;
// - the writes: a 1024-byte packet as a 1044-byte session frame, cut into
//   physical frames of at most 244 payload bytes (4 x 260 + 84 bytes), one
//   write per physical frame under the physical send lock and the write
//   hook's lock, a yield after each and a second one between the frames
//   of a longer write; one 36-byte acknowledgement per packet from the
//   receiving side's session receive thread; a 36-byte window notice after
//   each full window that leaves packets unsent, answered by a 36-byte
//   "ready";
// - the copies the design asks for: the message into the sender's keeping,
//   each packet into its session frame and each frame's part into its
//   physical frame, each read into the physical queue, each physical
//   payload into the session queue, each packet into the receiver's
//   message.
// What it leaves out: check sums (the frames carry zeros), caches, logging,
// time-outs and resends (a socket pair loses nothing), every second task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bench_host_link.h"
#include "os_process.h"

namespace skeleton {

struct callbacks {
    // A whole message arrived (receiving side, session receive thread).
    void (*delivered)(size_t nbytes) = nullptr;
    // The peer asked for its CPU time (session receive thread).
    void (*query)() = nullptr;
    // The peer's answer to a query (session receive thread).
    void (*reply)(const bench_link::CpuReply& reply) = nullptr;
};

// Takes over `stream` and starts the four threads. False when one did not start.
bool start(os_stream_t* stream, const callbacks& cb);

// Sends `nbytes` as one message of 1024-byte packets, `window` at a time,
// and waits until every packet is acknowledged. False after 10 s.
bool send(const uint8_t* bytes, size_t nbytes, unsigned window);

// Sends the CPU query, or the answer to one, without waiting.
void send_query();
void send_reply(const bench_link::CpuReply& reply);

// Ends the sending direction, for the peer to see end of stream.
void shutdown();

// Blocks until the peer has ended its sending direction.
void wait_closed();

}  // namespace skeleton
