// How the program writes its files and ends early.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "orvex/verbs.h"

namespace orvex::tool {

std::FILE* open_output(const char* option, const std::string& path, bool stdout_is_link)
{
    if (path == "-" && stdout_is_link)
        throw verb_error(std::string(option) + ": standard output is the link (address stdio); name a file",
                              EXIT_USAGE);
    std::FILE* file = path == "-" ? stdout : open_file(path, "wb");
    if (file == nullptr)
        throw verb_error(std::string(option) + ": cannot create " + path, EXIT_USAGE);
    return file;
}

void check_input(const char* option, const std::string& path)
{
    // A directory opens and reads as empty on POSIX: it would be sent as
    // nothing, and the verb would succeed. A pipe is a stream as "-" is.
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_type type = fs::status(file_path(path), error).type();
    if (type == fs::file_type::directory)
        throw verb_error(std::string(option) + ": " + path + " is a directory", EXIT_USAGE);
    if (type != fs::file_type::regular && type != fs::file_type::fifo && type != fs::file_type::not_found &&
        type != fs::file_type::none)
        throw verb_error(std::string(option) + ": " + path + " is not a regular file", EXIT_USAGE);
}

std::FILE* open_input(const char* option, const std::string& path)
{
    if (path == "-")
        return stdin;
    check_input(option, path);
    std::FILE* file = open_file(path, "rb");
    if (file == nullptr)
        throw verb_error(std::string(option) + ": cannot open " + path + ": " + std::strerror(errno), EXIT_USAGE);
    return file;
}

void end_program(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

namespace {
std::mutex g_summary_mutex;
summary_fn g_summary; // under g_summary_mutex
std::mutex g_ending_mutex;
bool g_ending = false;          // under g_ending_mutex
std::thread::id g_ending_owner; // under g_ending_mutex
} // namespace

void set_summary(summary_fn say)
{
    std::lock_guard<std::mutex> lock(g_summary_mutex);
    g_summary = std::move(say);
}

bool claim_ending()
{
    {
        std::lock_guard<std::mutex> lock(g_ending_mutex);
        if (!g_ending || g_ending_owner == std::this_thread::get_id()) {
            g_ending = true;
            g_ending_owner = std::this_thread::get_id();
            return true;
        }
    }
    // Another thread is saying how the program ends, and then ends it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

void end_abruptly(const verb_end& end)
{
    claim_ending();
    summary_fn say;
    {
        std::lock_guard<std::mutex> lock(g_summary_mutex);
        say = g_summary;
    }
    if (say)
        say(end);
    else if (!end.why.empty())
        std::fprintf(stderr, "orvex: %s\n", end.why.c_str());
    end_program(end.code);
}

void end_on_interrupt()
{
    on_interrupt([] { end_abruptly({EXIT_INTERRUPTED, "interrupted"}); });
}

} // namespace orvex::tool
