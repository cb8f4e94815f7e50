#pragma once

#include <cstddef>

namespace Cli {

// Bytes of the stdio buffer standard output gets when it is not a terminal.
constexpr std::size_t stdout_buffer_size = std::size_t{1} << 16;

// Gives stdout a fully buffered stdio buffer of stdout_buffer_size bytes,
// owned by the program, when it is not a terminal; a terminal keeps its line
// buffering. Call before anything is written to stdout. glibc ignores the
// size passed to setvbuf without a buffer and allocates st_blksize (4 KiB
// on a pipe or /dev/null), hence a buffer of our own.
void buffer_standard_output() noexcept;

// Whether buffer_standard_output() made stdout fully buffered: only then may
// a line be placed straight into its stdio buffer, a terminal's line
// buffering flushing nothing that bypasses fwrite.
bool standard_output_buffered() noexcept;

}  // namespace Cli
