// Byte streams and connected child programs of the OS layer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "os_process.h"

namespace {

// Reads until end of stream (or failure, or `limit` bytes).
std::string read_all(os_stream_t* s, size_t limit = 1 << 24)
{
    // Zero and a negative result both end the loop, so a caller can't tell end of stream from a
    // failure and compares the bytes instead. The limit is tested before each read, not within it:
    // with 1500-byte reads the result can pass it by up to 1499 bytes.
    std::string got;
    char buf[1500];
    long n;
    while (got.size() < limit && (n = os_stream_read(s, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // A xorshift generator with a fixed start gives the same bytes on each run. The start must not
    // be zero, because shifts and xors would then yield zeros forever.
    uint32_t x = 0x9E3779B9u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

TEST(StreamPair, CarriesBytesBothWaysInOrderAndEndsAfterShutdown)
{
    os_stream_t* a = nullptr;
    os_stream_t* b = nullptr;
    ASSERT_EQ(os_stream_pair(&a, &b), 0);
    // More than any pipe or socket buffer holds, so the writer must wait for the reader.
    const std::string there = pattern(300000);
    std::string received;
    std::thread reader([&] { received = read_all(b); });
    ASSERT_EQ(os_stream_write(a, there.data(), there.size()), 0);
    // Shutting down the writing side gives the reader its end of stream. Without it read_all()
    // keeps waiting and the join below never returns.
    os_stream_shutdown(a);
    reader.join();
    EXPECT_TRUE(received == there) << received.size() << " bytes";

    // The other direction still works after one side's shutdown.
    ASSERT_EQ(os_stream_write(b, "back", 4), 0);
    os_stream_shutdown(b);
    EXPECT_EQ(read_all(a), "back");
    EXPECT_EQ(os_stream_write(a, "x", 1), -1);
    os_stream_close(a);
    os_stream_close(b);
}

TEST(StreamPair, WritingToAClosedPeerFailsWithoutEndingTheProcess)
{
    os_stream_t* a = nullptr;
    os_stream_t* b = nullptr;
    ASSERT_EQ(os_stream_pair(&a, &b), 0);
    os_stream_close(b);
    const std::string block = pattern(100000);
    // On POSIX systems such a write raises SIGPIPE by default, which ends the process; here it has
    // to come back as -1.
    EXPECT_EQ(os_stream_write(a, block.data(), block.size()), -1);
    EXPECT_EQ(os_stream_read(a, const_cast<char*>(block.data()), 10), 0);
    os_stream_close(a);
}

TEST(StreamArgument, OnlyTheStreamArgumentNamesAStream)
{
    for (const char* arg : {"", "--orvex-stream=", "--orvex-stream=x", "--other=3", "--orvex-stream=99999"})
        EXPECT_EQ(os_stream_from_argument(arg), nullptr) << arg;
    EXPECT_EQ(os_stream_from_argument(nullptr), nullptr);
}

class ConnectedChild : public ::testing::Test {
protected:
    void start(std::vector<const char*> args)
    {
        child = os_process_start_connected(CHILD_FILE, static_cast<int>(args.size()), args.data(), &stream);
        ASSERT_NE(child, nullptr);
        ASSERT_NE(stream, nullptr);
    }
    // Runs after failed assertions too, so no child outlives its test. Tests that already saw the
    // child exit come through here as well, so kill and wait must accept an ended process.
    void TearDown() override
    {
        if (child != nullptr) {
            os_process_kill(child);
            os_process_wait(child, 5000, nullptr);
            os_process_release(child);
        }
        os_stream_close(stream);
    }
    int wait_exit()
    {
        // Stays -1 if the wait yields no code, so the caller's comparison fails too.
        int code = -1;
        EXPECT_EQ(os_process_wait(child, 10000, &code), OS_WAIT_SIGNALED);
        return code;
    }
    os_process_t* child = nullptr;
    os_stream_t* stream = nullptr;
};

TEST_F(ConnectedChild, EchoesEveryByteAndReportsItsExitCode)
{
    start({"echo", "7"});
    const std::string block = pattern(200000);
    std::string echoed;
    // The child sends data back while this side is still writing. Without a concurrent reader both
    // could block on full buffers.
    std::thread reader([&] { echoed = read_all(stream); });
    ASSERT_EQ(os_stream_write(stream, block.data(), block.size()), 0);
    os_stream_shutdown(stream);
    reader.join();
    EXPECT_TRUE(echoed == block) << echoed.size() << " bytes";
    EXPECT_EQ(wait_exit(), 7);
}

TEST_F(ConnectedChild, ArgumentsArriveUnchanged)
{
    // Windows passes a program one command line, so spaces, quotes and backslashes survive only if
    // the starter quotes them correctly.
    const std::vector<std::string> args = {"plain", "with space", "quote\"inside", "trailing\\", "", "back\\\"slash"};
    std::vector<const char*> argv = {"args"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    start(argv);
    os_stream_shutdown(stream);
    const std::string got = read_all(stream);
    std::string expected;
    // Each argument is expected with a zero byte after it, so that "with space" can't be mistaken
    // for two arguments. The exit code is the count without the leading mode word: 6.
    for (const auto& a : args)
        expected += a + '\0';
    EXPECT_EQ(got, expected);
    EXPECT_EQ(wait_exit(), static_cast<int>(args.size()));
}

TEST_F(ConnectedChild, WaitTimesOutWhileRunningAndKillEndsIt)
{
    start({"hang"});
    EXPECT_EQ(os_process_wait(child, 50, nullptr), OS_WAIT_TIMEOUT);
    os_process_kill(child);
    // Starts at the value the check below rejects, so a code that was never stored fails the test.
    int code = 0;
    EXPECT_EQ(os_process_wait(child, 10000, &code), OS_WAIT_SIGNALED);
    EXPECT_NE(code, 0);
    // The child's end went with it.
    char c;
    EXPECT_EQ(os_stream_read(stream, &c, 1), 0);
}

TEST(ConnectedProgram, MissingProgramIsNotStarted)
{
    os_stream_t* stream = nullptr;
    EXPECT_EQ(os_process_start_connected("no_such_program_here.exe", 0, nullptr, &stream), nullptr);
    EXPECT_EQ(stream, nullptr);
}

}  // namespace
