// The library's entry point texts, as a host process sees them on its
// standard output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "facet_fixture.h"

namespace {

TEST(EntryPoint, LoadPrintsProcessAttachAndUnloadNothing)
{
    StdoutCapture capture;
    FacetLibrary facet;
    const bool loaded = facet.ok();
    facet.close();
    const std::string printed = capture.finish();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(printed, "procss attach");
}

void nothing(void*) {}

TEST(EntryPoint, ThreadStartAndEnd)
{
    StdoutCapture load;
    FacetLibrary facet;
    load.finish();
    ASSERT_TRUE(facet.ok());

    StdoutCapture capture;
    os_thread_t* th = os_thread_start(nothing, nullptr);
    if (th != nullptr)
        os_thread_join(th);
    const std::string printed = capture.finish();
    ASSERT_NE(th, nullptr);
#if defined(_WIN32)
    EXPECT_EQ(printed, "thread attachthread detach");
#else
    // POSIX tells a library nothing about threads.
    EXPECT_EQ(printed, "");
#endif
}

#if defined(_WIN32)
// The module's entry point as the loader calls it, found through its image
// header: a loaded module's handle is its base address.
using entry_fn = int(ORVEX_STDCALL*)(void* instance, unsigned long reason, void* reserved);

entry_fn entry_point_of(os_library_t* lib)
{
    const auto* base = reinterpret_cast<const unsigned char*>(lib);
    u_int32_t pe_header = 0, entry_rva = 0;
    std::memcpy(&pe_header, base + 0x3C, 4);
    // Signature (4 bytes), file header (20), then AddressOfEntryPoint at 16.
    std::memcpy(&entry_rva, base + pe_header + 4 + 20 + 16, 4);
    return reinterpret_cast<entry_fn>(const_cast<unsigned char*>(base + entry_rva));
}
#endif

TEST(EntryPoint, UnknownReasonPrintsCantDefaultAndSucceeds)
{
#if defined(_WIN32)
    StdoutCapture load;
    FacetLibrary facet;
    load.finish();
    ASSERT_TRUE(facet.ok());
    const entry_fn entry = entry_point_of(facet.lib);

    StdoutCapture capture;
    const int result = entry(facet.lib, 7, nullptr);
    const std::string printed = capture.finish();
    EXPECT_NE(result, 0);
    EXPECT_EQ(printed, "can't default");
#else
    GTEST_SKIP() << "the loader's reason codes exist only on Windows";
#endif
}

}  // namespace
