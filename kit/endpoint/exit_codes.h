// How the program ends: its exit codes (the sysexits convention), the one
// table from the libraries' kinds of failure to them, and the failure of
// the program's own that carries its code to main.
#ifndef ORVEX_KIT_ENDPOINT_EXIT_CODES_H
#define ORVEX_KIT_ENDPOINT_EXIT_CODES_H

#include <stdexcept>
#include <string>

#include "transport/transport.h"

namespace orvex::tool {

enum exit_code : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,       // the job ran but did not succeed (a demo message altered)
    EXIT_USAGE = 64,       // bad option, number or address
    EXIT_DATAERR = 65,     // bad input data
    EXIT_UNAVAILABLE = 69, // peer unavailable or not answering
    EXIT_IOERR = 74,       // I/O error of the transport
    EXIT_INTERRUPTED = 130, // Ctrl-C or a termination signal, as shells report SIGINT
};

constexpr int exit_code_of(failure kind)
{
    switch (kind) {
    case failure::usage:
        return EXIT_USAGE;
    case failure::bad_data:
        return EXIT_DATAERR;
    case failure::unavailable:
        return EXIT_UNAVAILABLE;
    case failure::io:
        break;
    }
    return EXIT_IOERR;
}

// What ends a verb early for a reason of the program's own: a file it
// cannot open, the stack not starting, a setting refused.
class verb_error : public std::runtime_error {
public:
    verb_error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

} // namespace orvex::tool

#endif
