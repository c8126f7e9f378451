// Stray bytes are said at most once a second, with the bytes since the
// last, and what is left before the summary: a lossy link's debris does
// not drown the story, and nothing is lost from the count.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "endpoint/report.h"

using namespace orvex::tool;

namespace {

TEST(Reporter, StrayBytesAreSummarisedAtMostOnceASecond)
{
    common_options o;
    o.json = true;
    reporter report(o, false);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i)
        report.stray(3);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.finish({{"stray", 6000}}, "", verb_end{});
    std::istringstream lines(testing::internal::GetCapturedStdout());

    std::size_t stray_lines = 0;
    std::uint64_t said = 0;
    std::string last;
    for (std::string line; std::getline(lines, line); last = line) {
        const auto j = nlohmann::json::parse(line);
        if (j["event"] == "stray") {
            ++stray_lines;
            said += j["bytes"].get<std::uint64_t>();
        }
    }
    EXPECT_EQ(said, 6000u);
    EXPECT_LE(stray_lines, 2 + static_cast<std::size_t>(seconds));
    EXPECT_EQ(nlohmann::json::parse(last)["event"], "summary");
}

TEST(Reporter, QuietSaysNoStrayEvents)
{
    common_options o;
    o.quiet = true;
    reporter report(o, false);
    testing::internal::CaptureStdout();
    report.stray(5);
    report.finish({{"stray", 5}}, "0 messages, 0 bytes, 5 stray bytes", verb_end{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0 messages, 0 bytes, 5 stray bytes\n");
}

} // namespace
