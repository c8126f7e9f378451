/*
 * Tests stderr for a terminal and points stdout's descriptor at stderr during a callback.
 */
#include <cstdio>
#include <unistd.h>

#include "report.h"

namespace orvex::tool {

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void set_binary_stdio() {}

void with_stdout_on_stderr(void (*f)(void*), void* ctx)
{
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);
    f(ctx);
    // Must precede the restore, or text f left buffered would reach the real stdout.
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
}

} // namespace orvex::tool
