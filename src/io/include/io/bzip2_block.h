#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/bzip2_splitter.h"

namespace IO {
namespace bzip2 {

// Decoded bytes in chunks, so that a block of any size grows without being
// copied. Filled first, then read once, front to back; chunks read are freed.
class Output {
public:
    explicit Output(std::size_t first_chunk = 0) : first_chunk(first_chunk) {}

    // Points the stream's output at the free room, adding a chunk when none
    // is left; commit() then counts what libbz2 wrote there.
    void prepare(bz_stream& stream);
    void commit(const bz_stream& stream) noexcept;

    // Copies up to `max` unread bytes; returns how many.
    std::size_t read(unsigned char* to, std::size_t max) noexcept;
    // Drops up to `count` unread bytes; returns how many.
    std::size_t skip(std::size_t count) noexcept;
    bool exhausted() const noexcept;
    std::size_t size() const noexcept { return total; }

private:
    struct Chunk {
        std::unique_ptr<unsigned char[]> data;
        std::size_t capacity;
        std::size_t used;
    };

    std::vector<Chunk> chunks;
    std::size_t first_chunk;
    std::size_t total = 0;
    std::size_t read_chunk = 0;
    std::size_t read_offset = 0;
};

// libbz2's allocations for one decoding thread: a decoder asks for the same
// few sizes for every block (about 3.6 MB at level 9), which are kept and
// handed out again instead of being mapped and faulted in each time.
class Decoder_memory {
public:
    Decoder_memory() = default;
    ~Decoder_memory();
    Decoder_memory(const Decoder_memory&) = delete;
    Decoder_memory& operator=(const Decoder_memory&) = delete;

    // Sets the stream's allocator to this object.
    void attach(bz_stream& stream) noexcept;

private:
    static void* allocate(void* self, int items, int size);
    static void release(void* self, void* address);

    struct Slot {
        void* address;
        std::size_t size;
        bool in_use;
    };
    std::vector<Slot> slots;
};

// A block decoded on its own, as a stream of its own: a header of the
// segment's level, the segment's bits, an end-of-stream magic and a combined
// CRC equal to the block's CRC.
struct Block {
    // libbz2 decoded the block, it ended exactly where the segment ends, and
    // its bytes passed the block's CRC check.
    bool ok = false;
    std::uint32_t crc = 0;  // the block's stored CRC
    Output output;
};

// Whether a segment can be a whole block followed by another magic: only
// such a segment is worth decoding on its own.
bool is_decodable(const Segment& segment) noexcept;

// Decodes a decodable segment. Throws std::bad_alloc.
Block decode_block(const Segment& segment, Decoder_memory& memory);

// The first output chunk for a block of this level: room for a block that
// holds no long runs.
std::size_t block_chunk(int level) noexcept;

}  // namespace bzip2
}  // namespace IO
