// libcourier's trace lines, character for character.
#include <gtest/gtest.h>

#include <string>

#include "debug_capture.h"
#include "log_line.h"
#include "log.h"
#include "log_format.h"
#include "os.h"

namespace {

std::string after_time(const std::string& line)
{
    EXPECT_TRUE(starts_with_time_field(line)) << line;
    // A line too short to hold the time field gives an empty string, because substr would throw
    // for a start past the end. The caller's comparison then fails normally.
    return line.size() > kTimeFieldWidth ? line.substr(kTimeFieldWidth) : std::string();
}

TEST(CourierLog, LineHasTimePriorityLetterPaddedTagAndText)
{
    DebugCapture capture;
    const int n = __cxx_utils_log_write(CXX_LOG_INFO, "P1/HAL", "abc");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_time(lines[0]), " I P1/HAL  : abc\n");
    // The return value counts the whole line, with its time field and newline, not just the
    // message text.
    EXPECT_EQ(n, static_cast<int>(lines[0].size()));
}

TEST(CourierLog, TimeFieldPadsMillisecondsOnTheRight)
{
    // Milliseconds are left-aligned in three columns, so 42 is written "42 " and not "042". Each
    // text is therefore 12 characters long, which keeps the columns after it in line.
    struct Case {
        int h, m, s, ms;
        const char* text;
    } cases[] = {{14, 5, 9, 42, "14:05:09.42 "}, {9, 3, 7, 5, "09:03:07.5  "}, {23, 59, 59, 999, "23:59:59.999"}};
    for (const auto& c : cases) {
        char out[cxx_log::kTimeSize];
        cxx_log::format_time(out, c.h, c.m, c.s, c.ms);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(CourierLog, ThresholdTable)
{
    struct Case {
        int set;     // argument of CxSetLogPriority
        int prio;    // message priority tried afterwards
        bool shown;
    } cases[] = {
        {1, 0, false},  // priority 0 is never output
        {1, 1, true},   {0, 1, true},   // 0 is taken as 1
        {4, 3, false},  {4, 4, true},
        {8, 3, false},  {-1, 3, false}, // out of range: threshold stays 4
        {7, 6, false},  {7, 7, true},
    };
    for (const auto& c : cases) {
        // A new capture for each row limits the count to that row's own message.
        DebugCapture capture;
        CxSetLogPriority(c.set);
        __cxx_utils_log_print(c.prio, "T", "[%s] x", "f");
        EXPECT_EQ(capture.lines().size(), c.shown ? 1u : 0u) << "set " << c.set << " prio " << c.prio;
    }
}

TEST(CourierLog, PriorityOutsideOneToSixShowsDash)
{
    DebugCapture capture;
    // At threshold 7 the silent priority still gets out, as it must for its letter column to be
    // seen.
    CxSetLogPriority(7);
    __cxx_utils_log_write(CXX_LOG_SILENT, "P2/HAL", "x");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(after_time(capture.lines()[0]), " - P2/HAL  : x\n");
}

TEST(CourierLog, LongMessagesAreCutLongLinesGoWhole)
{
    DebugCapture capture;
    // The formatted message is cut to 1023 characters and still gets its newline, while the 600
    // characters given to the plain write call arrive unshortened.
    const std::string longer(2000, 'a');
    __cxx_utils_log_print(CXX_LOG_WARN, "P2/SES", "%s", longer.c_str());
    const std::string line600(600, 'b');
    __cxx_utils_log_write(CXX_LOG_WARN, "P2/SES", line600.c_str());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_time(lines[0]), " W P2/SES  : " + std::string(1023, 'a') + "\n");
    EXPECT_EQ(after_time(lines[1]), " W P2/SES  : " + line600 + "\n");
}

TEST(CourierLog, NothingIsComposedWithoutAListener)
{
    // The test needs a run in which nothing else listens to the debug output. The same call then
    // returns 0 before the capture exists and a positive length once it does.
    ASSERT_FALSE(os_debug_output_listened());
    EXPECT_EQ(__cxx_utils_log_print(CXX_LOG_ERROR, "T", "%d", 5), 0);
    DebugCapture capture;
    EXPECT_GT(__cxx_utils_log_print(CXX_LOG_ERROR, "T", "%d", 5), 0);
}

TEST(CourierLog, DumpOfTwentyBytes)
{
    DebugCapture capture;
    unsigned char bytes[20];
    // The first 16 bytes are the printable 'A' to 'P'; the last four are 0x11 to 0x14, control
    // characters that the text column must show as dots.
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i < 16 ? 'A' + i : 0x01 + i);
    CxLogDumpBuffer("P1/PHY", "rx", bytes, sizeof bytes);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string header = after_time(lines[0]);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What stands between the prefix and the size is not checked.
    EXPECT_EQ(header.rfind(" D P1/PHY  : rx dump buffer( ", 0), 0u) << header;
    EXPECT_NE(header.find(", 20 bytes )\n"), std::string::npos) << header;

    const std::string first = after_time(lines[1]).substr(13);  // past " D P1/PHY  : "
    EXPECT_EQ(first, "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 | ABCDEFGHIJKLMNOP\n");
    const std::string second = after_time(lines[2]).substr(13);
    // A short row keeps full width: 16 hex columns of 3 make 48, then 2 for the bar and space, 16
    // for text and 1 for the newline. The 12 absent bytes leave 36 blanks in the hex part and 12
    // in the text.
    ASSERT_EQ(second.size(), 67u);
    EXPECT_EQ(second.substr(0, 12), "11 12 13 14 ");
    EXPECT_EQ(second.substr(12, 36), std::string(36, ' '));
    EXPECT_EQ(second.substr(48, 6), "| ....");
    EXPECT_EQ(second.substr(54, 12), std::string(12, ' '));
}

TEST(CourierLog, DumpWithoutDataWritesTheHeaderOnly)
{
    DebugCapture capture;
    unsigned char byte = 0;
    // A null buffer counts as no data even with a size of 4, and a null name leaves no gap before
    // "dump".
    CxLogDumpBuffer("P1/PHY", nullptr, nullptr, 4);
    CxLogDumpBuffer("P1/PHY", "", &byte, 0);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_time(lines[0]).rfind(" D P1/PHY  : dump buffer( ", 0), 0u);
    EXPECT_NE(lines[1].find(", 0 bytes )"), std::string::npos);
}

TEST(CourierLog, DumpBelowTheThresholdWritesNothing)
{
    DebugCapture capture;
    // Dump lines have priority D, below this threshold, so even the header must be held back.
    CxSetLogPriority(CXX_LOG_INFO);
    unsigned char bytes[4] = {1, 2, 3, 4};
    CxLogDumpBuffer("P1/PHY", "x", bytes, sizeof bytes);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
