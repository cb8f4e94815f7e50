#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/bzip2/splitter.h"

namespace IO {
namespace bzip2 {

// Where decoded bytes are counted: a decoder asks before each chunk it
// allocates and may be made to wait there; every chunk is given back once.
class Output_budget {
public:
    // `index` is the segment being decoded. Throws what the wait throws.
    virtual void acquire(std::size_t bytes, std::size_t index) = 0;
    virtual void give_back(std::size_t bytes) noexcept = 0;
    // A mapping of `bytes` that a freed chunk left, already faulted in, or
    // null. Reusing them spares the page faults of fresh ones.
    virtual unsigned char* reuse(std::size_t bytes) noexcept {
        (void)bytes;
        return nullptr;
    }
    // Offers the mapping of a freed chunk for reuse; false when it is not
    // kept, and the chunk unmaps it.
    virtual bool keep(unsigned char* data, std::size_t bytes) noexcept {
        (void)data;
        (void)bytes;
        return false;
    }

protected:
    ~Output_budget() = default;
};

// Decoded bytes in chunks, so that a block of any size grows without being
// copied. Filled first, then read once, front to back; chunks read are freed.
// With a budget, every chunk is counted there from allocation to freeing; the
// budget must outlive the object.
class Output {
public:
    explicit Output(std::size_t first_chunk = 0, Output_budget* budget = nullptr,
                    std::size_t index = 0) noexcept
        : first_chunk(first_chunk), budget(budget), index(index) {}
    ~Output();
    Output(Output&& other) noexcept;
    Output& operator=(Output&& other) noexcept;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Points the stream's output at the free room, adding a chunk when none
    // is left; commit() then counts what libbz2 wrote there.
    void prepare(bz_stream& stream);
    void commit(const bz_stream& stream) noexcept;

    // Copies up to `max` unread bytes; returns how many.
    std::size_t read(unsigned char* to, std::size_t max) noexcept;
    // The next `length` unread bytes where one chunk holds them all, read;
    // null otherwise. A chunk read to its end this way is freed by the next
    // call, so the bytes stay valid until then.
    const unsigned char* view(std::size_t length) noexcept {
        if (read_chunk >= chunks.size()) return nullptr;
        Chunk& chunk = chunks[read_chunk];
        if (chunk.used - read_offset < length) return nullptr;
        const unsigned char* bytes = chunk.data.get() + read_offset;
        read_offset += length;
        return bytes;
    }
    // Drops up to `count` unread bytes; returns how many.
    std::size_t skip(std::size_t count) noexcept;
    bool exhausted() const noexcept;
    std::size_t size() const noexcept { return total; }

private:
    // Mapped and unmapped by itself, so that freed output goes back to the
    // system at once instead of staying in the allocator's arenas.
    struct Unmap {
        std::size_t size;
        void operator()(unsigned char* data) const noexcept;
    };
    struct Chunk {
        std::unique_ptr<unsigned char, Unmap> data;
        std::size_t capacity;
        std::size_t used;
    };

    void free_chunk(Chunk& chunk) noexcept;
    void give_back() noexcept;

    std::vector<Chunk> chunks;
    std::size_t first_chunk;
    Output_budget* budget;
    std::size_t index;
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

// A libbz2 decompressor, ended when the object goes, whatever throws after
// it started. Stays where it was made (libbz2 points back at it).
class Decompressor {
public:
    Decompressor() noexcept = default;
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Starts decompressing with `memory`'s allocator; BZ_OK or libbz2's code.
    int start(Decoder_memory& memory) noexcept;

    bz_stream stream{};

private:
    bool open = false;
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

// Whether a segment can be a whole block followed by another magic, whatever
// level its stream announced.
bool may_be_block(const Segment& segment) noexcept;
// The same for a block of a stream whose header was seen: only such a
// segment is worth decoding on its own.
bool is_decodable(const Segment& segment) noexcept;

// Decodes a segment that may be a block as a block of a stream of `level`,
// counting its output in `budget` (if any) as segment number `index`. Throws
// std::bad_alloc and what the budget throws.
Block decode_block(const Segment& segment, int level, Decoder_memory& memory,
                   Output_budget* budget = nullptr, std::size_t index = 0);

// The first output chunk for a block of this level: room for a block that
// holds no long runs.
std::size_t block_chunk(int level) noexcept;

}  // namespace bzip2
}  // namespace IO
