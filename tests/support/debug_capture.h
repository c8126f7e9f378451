// Captures the process's debugger output for the lifetime of the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> lines() const;
    void clear();
    // Lines containing `needle`.
    std::vector<std::string> matching(const std::string& needle) const;
    // Waits until a line containing `needle` has been seen.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    static void sink(void* ctx, const char* text);
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};
