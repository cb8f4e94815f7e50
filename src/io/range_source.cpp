/*
 * Reads the bytes from `begin` up to `end` of an open file. pread(2) is given the position `at`
 * and leaves the descriptor's own offset alone, so sources on one descriptor do not disturb each
 * other.
 */
#include "io/range_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace IO {

// A reversed range, say 10 to 4, becomes empty at 10, which keeps `end - at` from wrapping below
// zero.
Range_source::Range_source(int descriptor, std::uint64_t begin, std::uint64_t end) noexcept
    : descriptor(descriptor), begin(begin), end(std::max(begin, end)), at(begin) {}

std::size_t Range_source::read(unsigned char* buffer, std::size_t max) {
    std::size_t done = 0;
    while (done < max && at < end) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max - done, end - at));
        const ssize_t got = ::pread(descriptor, buffer + done, want, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Read_failure(errno);
        }
        if (got == 0) break;  // the file is shorter than the range
        done += static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return done;
}

// Does no I/O: the count is bounded by the range, not by the file's length.
std::uint64_t Range_source::skip(std::uint64_t count) {
    const std::uint64_t step = std::min(count, end - at);
    at += step;
    return step;
}

}  // namespace IO
