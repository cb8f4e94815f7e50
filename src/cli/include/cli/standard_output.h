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

// Gives std::cout a stream buffer that holds nothing: each sputn() goes out
// at once, in one write(2) unless the descriptor takes less, so a line put
// whole is flushed with no copy into a buffer first. For output that the
// format flushes line by line anyway; stdio is not used below it.
void pass_cout_straight_through() noexcept;

}  // namespace Cli
