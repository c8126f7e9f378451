// Runs the capture decoder on a file or standard input, as the tool's
// decode verb will.
//
//   decode_driver [--json] [--no-summary] FILE|-
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "decoder.h"

// Turns the command line into decode options and one input, then lets decode_capture read it and
// returns its result as the exit status. A lone - selects standard input; a second argument that
// is not an option, or no path at all, ends the run with 64.
int main(int argc, char** argv)
{
    orvex::capture::decode_options options;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json")
            options.json = true;
        else if (a == "--no-summary")
            options.summary = false;
        else if (path.empty())
            path = a;
        else {
            std::fprintf(stderr, "decode_driver: unexpected argument %s\n", a.c_str());
            return 64;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: decode_driver [--json] [--no-summary] FILE|-\n");
        return 64;
    }
    // This has to precede the first use of the standard streams, because its effect after input or
    // output is implementation-defined.
    std::ios::sync_with_stdio(false);
    if (path == "-") {
        // Untied, reads from cin no longer flush cout each time.
        std::cin.tie(nullptr);
        return orvex::capture::decode_capture(std::cin, options, std::cout, std::cerr);
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "decode_driver: cannot open %s\n", path.c_str());
        return 66;
    }
    return orvex::capture::decode_capture(file, options, std::cout, std::cerr);
}
