#include "cli/standard_output.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace Cli {

namespace {

bool fully_buffered = false;

}  // namespace

void buffer_standard_output(bool by_line) noexcept {
    if (isatty(STDOUT_FILENO) != 0 && !by_line) return;
    // Static: stdio may still flush it while the program exits.
    static char buffer[stdout_buffer_size];
    const bool set = std::setvbuf(stdout, buffer, by_line ? _IOLBF : _IOFBF, sizeof buffer) == 0;
    fully_buffered = set && !by_line;
}

char* standard_output_room(std::size_t size) noexcept {
#if defined(__GLIBC__)
    if (!fully_buffered) return nullptr;
    const std::ptrdiff_t room = stdout->_IO_write_end - stdout->_IO_write_ptr;
    if (room > 0 && static_cast<std::size_t>(room) >= size) return stdout->_IO_write_ptr;
#else
    (void)size;
#endif
    return nullptr;
}

}  // namespace Cli
