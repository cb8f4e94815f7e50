#pragma once

#include <cstddef>

namespace Cli {

// Bytes of the stdio buffer standard output gets when it is not a terminal.
constexpr std::size_t stdout_buffer_size = std::size_t{1} << 16;

// Gives stdout a fully buffered stdio buffer of stdout_buffer_size bytes,
// owned by the program, when it is not a terminal; a terminal keeps its line
// buffering. With `by_line`, the same buffer flushed at each line's end
// whatever stdout is (--line-buffered). Call before anything is written to
// stdout. glibc ignores the size passed to setvbuf without a buffer and
// allocates st_blksize (4 KiB on a pipe or /dev/null), hence a buffer of
// our own.
void buffer_standard_output(bool by_line = false) noexcept;

}  // namespace Cli
