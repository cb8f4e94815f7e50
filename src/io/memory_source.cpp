/*
 * Serves reads and skips from bytes in memory; both are cut at `size`, so a count below the one
 * asked for means the end.
 */
#include "io/memory_source.h"

#include <algorithm>
#include <cstring>

namespace IO {

std::size_t Memory_source::read(unsigned char* buffer, std::size_t max) {
    const std::size_t n = std::min(max, size - at);
    if (n > 0) std::memcpy(buffer, data + at, n);
    at += n;
    return n;
}

std::uint64_t Memory_source::skip(std::uint64_t count) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size - at));
    at += n;
    return n;
}

}  // namespace IO
