#include "cli/standard_output.h"

#include <unistd.h>

#include <cstdio>

namespace Cli {

void buffer_standard_output(bool by_line) noexcept {
    if (isatty(STDOUT_FILENO) != 0 && !by_line) return;
    // Static: stdio may still flush it while the program exits.
    static char buffer[stdout_buffer_size];
    std::setvbuf(stdout, buffer, by_line ? _IOLBF : _IOFBF, sizeof buffer);
}

}  // namespace Cli
