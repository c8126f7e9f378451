// An in-process connected pair of transports: what one end writes, the
// other reads, in order. For tests of the link emulator and of anything
// else that takes a transport.
#ifndef ORVEX_TESTS_SUPPORT_MEMORY_TRANSPORT_H
#define ORVEX_TESTS_SUPPORT_MEMORY_TRANSPORT_H

#include <string>
#include <utility>

#include "transport/transport.h"

namespace orvex::tool {

// The two ends, with addresses "memory:NAME/a" and "memory:NAME/b". Each end
// may be used from other threads than the other. When one end closes, the
// other reads what was already written, then end of stream; its writes
// throw transport_error (failure::io).
std::pair<transport_ptr, transport_ptr> make_memory_transport_pair(const std::string& name = "pair");

} // namespace orvex::tool

#endif
