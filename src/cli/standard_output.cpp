#include "cli/standard_output.h"

#include <unistd.h>

#include <cstdio>

namespace Cli {

namespace {

bool fully_buffered = false;

}  // namespace

void buffer_standard_output() noexcept {
    if (isatty(STDOUT_FILENO) != 0) return;
    // Static: stdio may still flush it while the program exits.
    static char buffer[stdout_buffer_size];
    fully_buffered = std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer) == 0;
}

bool standard_output_buffered() noexcept {
    return fully_buffered;
}

}  // namespace Cli
