#include "transport/address.h"

namespace orvex::tool {

transport_ptr open_pty(const address& a, const bound_fn&)
{
    throw transport_error(a.text + ": pseudo-terminals are not available on Windows (use tcp-listen:PORT)",
                          failure::usage);
}

} // namespace orvex::tool
