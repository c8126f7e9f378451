/*
 * Keeps debugger output in a list that the logging thread fills and test threads read, with one
 * mutex guarding it. Registration passes this object as the sink's context, and destruction clears
 * the process-wide sink, so captures should not overlap.
 */
#include "debug_capture.h"

#include "os.h"

DebugCapture::DebugCapture() { os_debug_output_set_sink(&DebugCapture::sink, this); }

DebugCapture::~DebugCapture() { os_debug_output_set_sink(nullptr, nullptr); }

void DebugCapture::sink(void* ctx, const char* text)
{
    auto* self = static_cast<DebugCapture*>(ctx);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(text);
    }
    // Notified after the mutex is released, so a woken waiter can take it at once.
    self->changed_.notify_all();
}

std::vector<std::string> DebugCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void DebugCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::vector<std::string> DebugCapture::matching(const std::string& needle) const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

bool DebugCapture::wait_for(const std::string& needle, std::chrono::milliseconds limit) const
{
    // Lines captured before the call count too, since the predicate runs before the first wait.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_)
            if (line.find(needle) != std::string::npos)
                return true;
        return false;
    });
}
