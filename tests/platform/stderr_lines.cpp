// Writes lines to standard error from several threads at once, as a trace
// sink does: stderr_lines <tag> <threads> <lines per thread>. Each line is
// "<tag><thread> <number> " and 200 times the thread's letter.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os_process.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 100;
    const char tag = argv[1][0];
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    std::vector<std::thread> writers;
    int failed = 0;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([=, &failed] {
            const std::string body(200, static_cast<char>('a' + t));
            char line[256];
            for (int i = 0; i < lines; ++i) {
                std::snprintf(line, sizeof line, "%c%d %05d %s\n", tag, t, i, body.c_str());
                if (os_write_stderr(line) != 0)
                    failed = 1;
            }
        });
    for (auto& w : writers)
        w.join();
    return failed;
}
