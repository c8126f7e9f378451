// This program's end of a stream shared with a child program (os.h), as a
// transport.
#ifndef ORVEX_KIT_TRANSPORT_INHERITED_H
#define ORVEX_KIT_TRANSPORT_INHERITED_H

#include <string>

#include "os_process.h"
#include "transport/transport.h"

namespace orvex::tool {

transport_ptr adopt_stream(os_stream_t* stream, const std::string& name);

} // namespace orvex::tool

#endif
