// What the libfacet tests share: the library loaded as a host loads it, and
// a capture of the C runtime's standard output, where the library prints.
#pragma once

#include <cstdio>
#include <string>

#include "libfacet.h"
#include "os.h"

// Redirects standard output (the descriptor the C runtime writes through,
// shared with every library of the process) to a file of the test's own for
// the lifetime of the object or until finish(). Assertions must not run
// inside a capture: their messages would be captured too.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    bool ok() const { return saved_ >= 0; }
    // Ends the capture and returns everything written meanwhile.
    std::string finish();

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// libfacet opened by name from the test's folder. Loading is the first
// thing that prints, so tests load it themselves, inside a capture.
struct FacetLibrary {
    os_library_t* lib = nullptr;
    decltype(&::MultiContentParsing) parse = nullptr;
    decltype(&::add) add = nullptr;

    FacetLibrary();
    ~FacetLibrary() { os_library_close(lib); }
    FacetLibrary(const FacetLibrary&) = delete;
    FacetLibrary& operator=(const FacetLibrary&) = delete;
    bool ok() const { return parse != nullptr && add != nullptr; }
    // Closes the library now; closing prints nothing.
    void close()
    {
        os_library_close(lib);
        lib = nullptr;
        parse = nullptr;
        add = nullptr;
    }
};
