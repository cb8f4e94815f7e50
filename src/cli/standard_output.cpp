#include "cli/standard_output.h"

#include <unistd.h>

#include <cstdio>

namespace Cli {

void buffer_standard_output() noexcept {
    if (isatty(STDOUT_FILENO) != 0) return;
    // Static: stdio may still flush it while the program exits.
    static char buffer[stdout_buffer_size];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

}  // namespace Cli
