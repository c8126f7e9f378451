/*
 * Points the descriptor behind stdout at a file, later restores it and returns the text written
 * meanwhile, and looks up the facet library's two functions by name. The constructor saves the old
 * descriptor and finish() undoes the swap; both resources are reset there, so the destructor's own
 * call then finds nothing to release.
 */
#include "facet_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    // One file per test case in the test's working folder, so concurrent
    // cases and other build trees never share it.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string("stdout_") + (info ? info->test_suite_name() : "none") + "_" + (info ? info->name() : "none") + ".txt";
    // Parameterised suites have names such as Messages/ParseTable, and a slash would be taken for
    // a folder.
    for (auto& c : path_)
        if (c == '/')
            c = '_';
    file_ = std::fopen(path_.c_str(), "w+b");
    if (file_ == nullptr)
        return;
    std::fflush(stdout);
    saved_ = dup(fileno(stdout));
    if (saved_ >= 0 && dup2(fileno(file_), fileno(stdout)) < 0) {
        close(saved_);
        saved_ = -1;
    }
}

StdoutCapture::~StdoutCapture()
{
    finish();
}

std::string StdoutCapture::finish()
{
    std::string text;
    if (saved_ >= 0) {
        // Flush while the descriptor still leads to the file, or buffered text would miss the
        // capture.
        std::fflush(stdout);
        dup2(saved_, fileno(stdout));
        close(saved_);
        saved_ = -1;
    }
    if (file_ != nullptr) {
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            text.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        std::remove(path_.c_str());
    }
    return text;
}

FacetLibrary::FacetLibrary()
{
    lib = os_library_open_beside(reinterpret_cast<const void*>(&os_library_open_beside), FACET_FILE);
    parse = reinterpret_cast<decltype(parse)>(os_library_symbol(lib, "MultiContentParsing"));
    add = reinterpret_cast<decltype(add)>(os_library_symbol(lib, "add"));
}
