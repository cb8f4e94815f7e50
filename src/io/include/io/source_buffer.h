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

    // Bytes consumed before, copied elsewhere, go back before the unconsumed
    // ones and count as not consumed. Not while marked.
    void put_back(const unsigned char* bytes, std::size_t count);

    // Keeps every byte from here on, consumed or not, until the next mark()
    // or unmark(), so that rewind() can come back to it.
    void mark() noexcept {
        marked = true;
        mark_at = begin;
        mark_consumed = consumed.load(std::memory_order_relaxed);
    }
    void unmark() noexcept { marked = false; }
    // Moves the mark forward to the byte at `offset` (counted as
    // get_consumed() counts), which is between the mark and the position.
    void move_mark(std::uint64_t offset) noexcept {
        mark_at += static_cast<std::size_t>(offset - mark_consumed);
        mark_consumed = offset;
    }
    bool is_marked() const noexcept { return marked; }
    // Back to the mark, which stays.
    void rewind() noexcept {
        begin = mark_at;
        consumed.store(mark_consumed, std::memory_order_relaxed);
    }

    // Stored bytes consumed so far; any thread may ask.
    std::uint64_t get_consumed() const noexcept { return consumed.load(std::memory_order_relaxed); }

private:
    // Moves the bytes kept (from the mark, else the unconsumed ones) to the
    // front of the storage.
    void compact() noexcept;

    Byte_source& source;
    std::size_t read_size;
    std::vector<unsigned char> storage;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::atomic<std::uint64_t> consumed{0};
    bool marked = false;
    std::size_t mark_at = 0;
    std::uint64_t mark_consumed = 0;
};

}  // namespace IO
