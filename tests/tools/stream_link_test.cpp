// The host programs' stream link: blocks of concurrent senders stay whole,
// received bytes reach the receive function in order, shutdown is seen by
// the peer, and a write after shutdown fails without harm.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_process.h"
#include "stream_link.h"

namespace {

std::mutex g_received_mutex;
std::string g_received;

void record(const void* buf, unsigned int n)
{
    std::lock_guard<std::mutex> lock(g_received_mutex);
    g_received.append(static_cast<const char*>(buf), n);
}

class StreamLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(os_stream_pair(&ours, &peer), 0);
        ASSERT_TRUE(link_open(ours, record));
    }
    // The link keeps its end until the process ends, as in a host program;
    // closing the peer's ends the reader, which is joined.
    void TearDown() override
    {
        os_stream_close(peer);
        EXPECT_TRUE(link_wait_closed(5000));
    }
    // Everything the peer reads until end of stream.
    std::string peer_reads_all()
    {
        std::string got;
        char buf[2048];
        long n;
        while ((n = os_stream_read(peer, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
    os_stream_t* ours = nullptr;
    os_stream_t* peer = nullptr;
};

TEST_F(StreamLink, BlocksOfConcurrentSendersArriveWhole)
{
    // Each block: sender number, block number, then 200 copies of the sender number.
    constexpr int kSenders = 4;
    constexpr int kBlocks = 500;
    constexpr size_t kBlockSize = 202;
    std::string seen;
    std::thread reader([&] { seen = peer_reads_all(); });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([s] {
            for (int b = 0; b < kBlocks; ++b) {
                std::string block(kBlockSize, static_cast<char>('A' + s));
                block[1] = static_cast<char>(b % 250);
                EXPECT_EQ(link_write_hook(nullptr, block.data(), static_cast<unsigned>(block.size()), nullptr),
                          static_cast<int>(kBlockSize));
            }
        });
    }
    for (auto& t : senders)
        t.join();
    link_shutdown();
    reader.join();

    ASSERT_EQ(seen.size(), kSenders * kBlocks * kBlockSize);
    std::vector<int> next(kSenders, 0);
    for (size_t at = 0; at < seen.size(); at += kBlockSize) {
        const int s = seen[at] - 'A';
        ASSERT_TRUE(s >= 0 && s < kSenders) << "block at " << at;
        EXPECT_EQ(static_cast<unsigned char>(seen[at + 1]), next[s] % 250) << "sender " << s;
        ++next[s];
        EXPECT_EQ(seen.substr(at + 2, kBlockSize - 2), std::string(kBlockSize - 2, seen[at])) << "block at " << at;
    }
    EXPECT_EQ(link_counts().bytes_sent, kSenders * kBlocks * kBlockSize);
}

TEST_F(StreamLink, ReceivedBytesReachTheReceiveFunctionInOrderUntilEndOfStream)
{
    std::string sent;
    for (int i = 0; i < 100000; ++i)
        sent += static_cast<char>(i * 7 + i / 256);
    ASSERT_EQ(os_stream_write(peer, sent.data(), sent.size()), 0);
    EXPECT_FALSE(link_closed());
    os_stream_shutdown(peer);
    ASSERT_TRUE(link_wait_closed(5000));
    EXPECT_TRUE(link_closed());
    std::lock_guard<std::mutex> lock(g_received_mutex);
    EXPECT_TRUE(g_received == sent) << g_received.size() << " bytes";
    EXPECT_EQ(link_counts().bytes_received, sent.size());
}

TEST_F(StreamLink, WritesAfterShutdownFailAndAreCounted)
{
    ASSERT_EQ(link_write_hook(nullptr, "abc", 3, nullptr), 3);
    link_shutdown();
    link_shutdown();
    EXPECT_EQ(link_write_hook(nullptr, "def", 3, nullptr), -1);
    EXPECT_EQ(peer_reads_all(), "abc");
    EXPECT_EQ(link_counts().failed_writes, 1u);
}

TEST_F(StreamLink, WritesToAPeerThatIsGoneFail)
{
    os_stream_close(peer);
    peer = nullptr;
    ASSERT_TRUE(link_wait_closed(5000));
    const std::string block(70000, 'x');
    EXPECT_EQ(link_write_hook(nullptr, block.data(), static_cast<unsigned>(block.size()), nullptr), -1);
}

}  // namespace
