// libcourier and libportal both export the trace functions; each library's
// copy keeps its own threshold and its own line format.
#include <gtest/gtest.h>

#include <string>

#include "debug_capture.h"
#include "log_line.h"
#include "os.h"

namespace {

using print_fn = int (*)(int, const char*, const char*, ...);
using write_fn = int (*)(int, const char*, const char*);
using set_fn = void (*)(int);

// Looks the functions up by name in one library handle, so a call reaches that library's copy and
// not whichever one the linker would have bound.
struct LogLibrary {
    os_library_t* lib = nullptr;
    print_fn print = nullptr;
    write_fn write = nullptr;
    set_fn set_priority = nullptr;

    explicit LogLibrary(const char* file)
    {
        lib = os_library_open_beside(reinterpret_cast<const void*>(&os_library_open_beside), file);
        print = reinterpret_cast<print_fn>(os_library_symbol(lib, "__cxx_utils_log_print"));
        write = reinterpret_cast<write_fn>(os_library_symbol(lib, "__cxx_utils_log_write"));
        set_priority = reinterpret_cast<set_fn>(os_library_symbol(lib, "CxSetLogPriority"));
    }
    ~LogLibrary() { os_library_close(lib); }
    LogLibrary(const LogLibrary&) = delete;
    LogLibrary& operator=(const LogLibrary&) = delete;
    bool ok() const { return print && write && set_priority; }
};

class TwoLibraries : public ::testing::Test {
protected:
    // libcourier first: it pulls libportal in as its dependency, the order
    // in which a symbol clash between the two would show.
    LogLibrary courier{COURIER_FILE};
    // Members are built in declaration order, so this one must stay below courier to keep the load
    // order.
    LogLibrary portal{PORTAL_FILE};
};

TEST_F(TwoLibraries, EachKeepsItsOwnLineFormat)
{
    ASSERT_TRUE(courier.ok());
    ASSERT_TRUE(portal.ok());
    DebugCapture capture;
    courier.print(3, "P1/HAL", "%s", "abc");
    portal.print(3, "P1/HAL", "%s", "abc");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The time differs from run to run, so only its form is checked; the text after its fixed
    // width is compared exactly.
    EXPECT_TRUE(starts_with_time_field(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(kTimeFieldWidth), " I P1/HAL  : abc\n");
    EXPECT_EQ(lines[1], "I P1/HAL  : abc\n");
}

TEST_F(TwoLibraries, ThresholdsAreIndependent)
{
    ASSERT_TRUE(courier.ok());
    ASSERT_TRUE(portal.ok());
    DebugCapture capture;
    // A threshold of 7 silences a message of priority 3, which returns 0, while portal still
    // prints its own.
    courier.set_priority(7);
    EXPECT_EQ(courier.print(3, "HAL/CH", "%s", "courier"), 0);
    EXPECT_GT(portal.print(3, "HAL/CH", "%s", "portal"), 0);
    // Swaps the roles and goes through write instead of print, so both functions are shown to obey
    // the threshold.
    courier.set_priority(1);
    portal.set_priority(7);
    EXPECT_GT(courier.write(3, "HAL/CH", "courier"), 0);
    EXPECT_EQ(portal.write(3, "HAL/CH", "portal"), 0);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "I HAL/CH  : portal\n");
    // Searches within the line because courier puts a time field in front.
    EXPECT_NE(lines[1].find(" I HAL/CH  : courier\n"), std::string::npos);
}

}  // namespace
