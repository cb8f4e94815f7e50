/*
 * Skips input by reading it into a scratch buffer, and builds the exception that carries a failed
 * read's error number and its text.
 */
#include "io/byte_source.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace IO {

std::uint64_t Byte_source::skip(std::uint64_t count) {
    unsigned char scratch[16384];
    std::uint64_t done = 0;
    while (done < count) {
        const std::size_t got =
            read(scratch,
                 static_cast<std::size_t>(std::min<std::uint64_t>(count - done, sizeof scratch)));
        // The source has ended: the caller sees it as a result smaller than `count`.
        if (got == 0) break;
        done += got;
    }
    return done;
}

Read_failure::Read_failure(int error_number)
    : IO::exception("IO::Byte_source::read()", "IO error",
                    "Cannot read, error " + std::to_string(error_number) + " (" +
                        std::strerror(error_number) + ")",
                    1),
      error_number(error_number) {}

Read_failure::~Read_failure() = default;

}  // namespace IO
