#pragma once

#include <cstddef>
#include <cstdio>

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

// Room for `size` bytes straight at the end of what stdout's stdio buffer
// holds, or null (then fwrite takes them): only where
// buffer_standard_output() made stdout fully buffered, since a terminal's
// line buffering flushes nothing that bypasses fwrite. glibc's FILE keeps
// its write pointers in the open, as its own putc_unlocked() uses them.
// The bytes written there count once standard_output_taken() says so.
char* standard_output_room(std::size_t size) noexcept;
inline void standard_output_taken(std::size_t size) noexcept {
#if defined(__GLIBC__)
    stdout->_IO_write_ptr += size;
#else
    (void)size;
#endif
}

}  // namespace Cli
