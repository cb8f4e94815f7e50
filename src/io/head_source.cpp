#include "io/head_source.h"

#include <algorithm>
#include <cstring>

namespace IO {

std::size_t Head_source::read(unsigned char* buffer, std::size_t max) {
    const std::size_t got = source->read(buffer, max);
    if (keeping) {
        const std::size_t at = kept.load(std::memory_order_relaxed);
        const std::size_t n = std::min(got, head_size - at);
        std::memcpy(head + at, buffer, n);
        kept.store(at + n, std::memory_order_release);
        keeping = at + n < head_size;
    }
    return got;
}

std::uint64_t Head_source::skip(std::uint64_t count) {
    // What follows a skip no longer continues the head.
    keeping = false;
    return source->skip(count);
}

}  // namespace IO
