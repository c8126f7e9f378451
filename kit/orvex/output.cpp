// How the program writes its files and ends early.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvex/verbs.h"

namespace orvex::tool {

std::FILE* open_output(const char* option, const std::string& path, bool stdout_is_link)
{
    if (path == "-" && stdout_is_link)
        throw verb_error(std::string(option) + ": standard output is the link (address stdio); name a file",
                              EXIT_USAGE);
    std::FILE* file = path == "-" ? stdout : open_file(path, "wb");
    if (file == nullptr)
        throw verb_error(std::string(option) + ": cannot create " + path, EXIT_USAGE);
    return file;
}

void end_program(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

} // namespace orvex::tool
