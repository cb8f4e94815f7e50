#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/byte_source.h"

namespace IO {

// The stored bytes a decoder has read from its Byte_source and not yet
// consumed, kept contiguous so that a header or a whole block can be handed
// to a library in one piece. The source must outlive the buffer.
class Source_buffer {
public:
    explicit Source_buffer(Byte_source& source, std::size_t read_size = 128 * 1024);

    const unsigned char* data() const noexcept { return storage.data() + begin; }
    std::size_t size() const noexcept { return end - begin; }

    // Reads more after what is held; false when the source has ended.
    bool fill();

    // Makes at least `count` bytes available at data(), reading as needed;
    // false when the source ended first (what it had stays available).
    bool gather(std::size_t count);

    void consume(std::size_t count) noexcept;

    // Stored bytes consumed so far; any thread may ask.
    std::uint64_t get_consumed() const noexcept { return consumed.load(std::memory_order_relaxed); }

private:
    Byte_source& source;
    std::size_t read_size;
    std::vector<unsigned char> storage;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::atomic<std::uint64_t> consumed{0};
};

}  // namespace IO
