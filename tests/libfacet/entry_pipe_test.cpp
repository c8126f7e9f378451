// With standard output a pipe that nobody reads, the entry texts of every
// thread start and end must not hold the loader: threads go on starting
// and ending, and the texts come out in order once the pipe is read.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "facet_fixture.h"

namespace {

constexpr int kThreads = 2000; // 26 bytes each: far more than the pipe holds

void nothing(void*) {}

struct ThreadRun {
    std::atomic<int> started{0};
    FacetLibrary* facet = nullptr;
};

// Loads libfacet, then starts and ends the threads one after another.
DWORD WINAPI start_and_end_threads(LPVOID p)
{
    auto* run = static_cast<ThreadRun*>(p);
    run->facet = new FacetLibrary;
    for (int i = 0; i < kThreads; ++i) {
        os_thread_t* th = os_thread_start(nothing, nullptr);
        if (th == nullptr)
            return 1;
        os_thread_join(th);
        run->started.fetch_add(1);
    }
    return 0;
}

// Reads what the pipe holds until `want` bytes came or 10 s passed.
std::string read_pipe(HANDLE pipe, size_t want)
{
    std::string text;
    char buf[4096];
    for (int idle = 0; text.size() < want && idle < 2000;) {
        DWORD avail = 0, n = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr))
            break;
        if (avail == 0) {
            ++idle;
            Sleep(5);
            continue;
        }
        if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr))
            break;
        text.append(buf, n);
    }
    return text;
}

TEST(EntryPoint, AFullStandardOutputPipeHoldsUpNoThreadStart)
{
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 4096));
    std::fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    const int pipe_fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY);
    ASSERT_EQ(_dup2(pipe_fd, _fileno(stdout)), 0);
    _close(pipe_fd);

    // The starts and ends run on a thread of their own, so that a loader
    // held by a blocked text is reported instead of hanging the test.
    ThreadRun run;
    HANDLE driver = CreateThread(nullptr, 0, start_and_end_threads, &run, 0, nullptr);
    if (WaitForSingleObject(driver, 20000) != WAIT_OBJECT_0) {
        // The loader is held: the process could not even end normally.
        std::fprintf(stderr, "threads stopped starting after %d of %d\n", run.started.load(), kThreads);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    CloseHandle(driver);

    // Now read: every text comes out, in order.
    std::string expected = "procss attach";
    for (int i = 0; i < kThreads; ++i)
        expected += "thread attachthread detach";
    const std::string text = read_pipe(read_end, expected.size());
    std::fflush(stdout);
    _dup2(saved, _fileno(stdout));
    _close(saved);
    CloseHandle(read_end);
    EXPECT_EQ(run.started.load(), kThreads);
    // Every text, in order (threads the runtime starts meanwhile may add theirs).
    ASSERT_GE(text.size(), expected.size());
    EXPECT_TRUE(text.compare(0, expected.size(), expected) == 0);
    delete run.facet;
}

}  // namespace
