// The library's entry point texts, as a host process sees them on its
// standard output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "facet_fixture.h"
#include "os_test_hooks.h"

namespace {

TEST(EntryPoint, LoadPrintsProcessAttachAndUnloadNothing)
{
    // The capture starts before the load, which does the printing, and ends after the close, so
    // text from unloading would appear too. The assertions wait until the capture is finished.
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
    // The join comes before the capture ends, so the thread's end is included. The two texts run
    // together because neither ends in a newline.
    os_thread_t* th = os_thread_start(nothing, nullptr);
    if (th != nullptr)
        os_thread_join(th);
    const std::string printed = capture.finish();
    ASSERT_NE(th, nullptr);
    // POSIX tells a library nothing about threads.
    EXPECT_EQ(printed, OS_THREAD_NOTIFICATIONS ? "thread attachthread detach" : "");
}

TEST(EntryPoint, UnknownReasonPrintsCantDefaultAndSucceeds)
{
    StdoutCapture load;
    FacetLibrary facet;
    load.finish();
    ASSERT_TRUE(facet.ok());

    StdoutCapture capture;
    // Reason 7 is passed to the entry point directly. A result of -1 means the platform has no
    // such call and skips the test, and any other nonzero value counts as success.
    const int result = os_test_library_notify(facet.lib, 7);
    const std::string printed = capture.finish();
    if (result == -1)
        GTEST_SKIP() << "the loader's reason codes exist only on Windows";
    EXPECT_NE(result, 0);
    EXPECT_EQ(printed, "can't default");
}

}  // namespace
