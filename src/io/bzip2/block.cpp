/*
 * Decodes a single bzip2 block by wrapping its bits in a stream header and trailer, as libbz2
 * takes whole streams. The result gathers in an Output, a list of mapped chunks: prepare() offers
 * libbz2 room, commit() records what it wrote, and read() or skip() later walk the chunks and free
 * each one used up. A budget, where given, is charged for the chunks' capacity and may keep their
 * mappings for reuse. Decoder_memory recycles libbz2's own allocations between blocks; it has no
 * lock and must outlive the Decompressor attached to it.
 */
#include "io/bzip2/block.h"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "io/bzip2/format.h"

namespace IO {
namespace bzip2 {

namespace {

// Chunks after the first: a block of long runs decodes to up to 51 times its
// size (about 46 MB at level 9).
constexpr std::size_t later_chunk = std::size_t{4} << 20;
// libbz2 counts output in an unsigned int.
constexpr std::size_t max_chunk = UINT_MAX;

}  // namespace

// A block of level n holds up to n * 100000 bytes before its first run-length coding is undone, so
// ordinary data mostly fits one chunk. Level 1 gives 102400 bytes; an unknown level (0) is sized
// like level 9, 921600.
std::size_t block_chunk(int level) noexcept {
    return static_cast<std::size_t>(level > 0 ? level : 9) * 102400;
}

Output::~Output() {
    give_back();
}

Output::Output(Output&& other) noexcept
    : chunks(std::move(other.chunks)),
      first_chunk(other.first_chunk),
      budget(other.budget),
      index(other.index),
      total(other.total),
      read_chunk(other.read_chunk),
      read_offset(other.read_offset) {
    // With its list empty, the other's destructor gives nothing back to the budget a second time.
    other.chunks.clear();
}

Output& Output::operator=(Output&& other) noexcept {
    if (this == &other) return *this;
    // The old chunks must go while `budget` is still the one they were charged to.
    give_back();
    chunks = std::move(other.chunks);
    other.chunks.clear();
    first_chunk = other.first_chunk;
    budget = other.budget;
    index = other.index;
    total = other.total;
    read_chunk = other.read_chunk;
    read_offset = other.read_offset;
    return *this;
}

void Output::Unmap::operator()(unsigned char* data) const noexcept {
    ::munmap(data, size);
}

void Output::free_chunk(Chunk& chunk) noexcept {
    // read() and skip() free chunks before the destructor walks the list again; this test keeps a
    // capacity from being given back twice.
    if (!chunk.data) return;
    // When the budget keeps the mapping, it becomes the owner, so the pointer is let go without
    // unmapping. The charge ends either way.
    if (budget != nullptr && budget->keep(chunk.data.get(), chunk.capacity)) {
        chunk.data.release();
    } else {
        chunk.data.reset();
    }
    if (budget != nullptr) budget->give_back(chunk.capacity);
}

void Output::give_back() noexcept {
    for (Chunk& chunk : chunks) free_chunk(chunk);
}

void Output::prepare(bz_stream& stream) {
    // A chunk with room left is filled further, from where the last commit() ended.
    if (chunks.empty() || chunks.back().used == chunks.back().capacity) {
        const std::size_t capacity =
            std::min(chunks.empty() && first_chunk > 0 ? first_chunk : later_chunk, max_chunk);
        // Done before the budget is charged, so a failure here leaves nothing to undo.
        chunks.reserve(chunks.size() + 1);
        if (budget != nullptr) budget->acquire(capacity, index);
        try {
            // A reused mapping still holds old bytes. They stay unseen, since reading stops at the
            // chunk's `used`.
            void* data = budget != nullptr ? budget->reuse(capacity) : nullptr;
            if (data == nullptr)
                data = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (data == MAP_FAILED) throw std::bad_alloc();
            chunks.push_back(Chunk{std::unique_ptr<unsigned char, Unmap>(
                                       static_cast<unsigned char*>(data), Unmap{capacity}),
                                   capacity, 0});
        } catch (...) {
            if (budget != nullptr) budget->give_back(capacity);
            throw;
        }
    }
    Chunk& chunk = chunks.back();
    stream.next_out = reinterpret_cast<char*>(chunk.data.get() + chunk.used);
    stream.avail_out = static_cast<unsigned>(chunk.capacity - chunk.used);
}

void Output::commit(const bz_stream& stream) noexcept {
    Chunk& chunk = chunks.back();
    // libbz2 moved `next_out` forward, so its distance from the chunk's start is the new fill.
    // With 100 bytes used before and 350 now, the total grows by 250. The stream must be the one
    // that prepare() last set up.
    const std::size_t now = static_cast<std::size_t>(
        reinterpret_cast<unsigned char*>(stream.next_out) - chunk.data.get());
    total += now - chunk.used;
    chunk.used = now;
}

std::size_t Output::read(unsigned char* to, std::size_t max) noexcept {
    std::size_t done = 0;
    while (done < max && read_chunk < chunks.size()) {
        Chunk& chunk = chunks[read_chunk];
        const std::size_t n = std::min(max - done, chunk.used - read_offset);
        std::memcpy(to + done, chunk.data.get() + read_offset, n);
        done += n;
        read_offset += n;
        if (read_offset == chunk.used) {
            // Freed at once rather than with the Output, so that the budget regains room while the
            // rest is still being read. A chunk without data is passed over the same way.
            free_chunk(chunk);
            ++read_chunk;
            read_offset = 0;
        }
    }
    return done;
}

std::size_t Output::skip(std::size_t count) noexcept {
    std::size_t done = 0;
    while (done < count && read_chunk < chunks.size()) {
        Chunk& chunk = chunks[read_chunk];
        const std::size_t n = std::min(count - done, chunk.used - read_offset);
        done += n;
        read_offset += n;
        if (read_offset == chunk.used) {
            free_chunk(chunk);
            ++read_chunk;
            read_offset = 0;
        }
    }
    return done;
}

bool Output::exhausted() const noexcept {
    // The read offset belongs to the current chunk; later ones count from their start. No chunks
    // at all also means exhausted.
    for (std::size_t i = read_chunk; i < chunks.size(); ++i)
        if (chunks[i].used > (i == read_chunk ? read_offset : 0)) return false;
    return true;
}

Decoder_memory::~Decoder_memory() {
    // Slots are freed even when in use, so a decoder must have ended before its memory goes.
    for (const Slot& slot : slots) std::free(slot.address);
}

void Decoder_memory::attach(bz_stream& stream) noexcept {
    stream.bzalloc = &Decoder_memory::allocate;
    stream.bzfree = &Decoder_memory::release;
    stream.opaque = this;
}

void* Decoder_memory::allocate(void* self, int items, int size) {
    auto& memory = *static_cast<Decoder_memory*>(self);
    const std::size_t bytes = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    for (Slot& slot : memory.slots) {
        // Sizes must match exactly. They repeat from block to block as long as the level stays the
        // same.
        if (!slot.in_use && slot.size == bytes) {
            slot.in_use = true;
            return slot.address;
        }
    }
    void* address = std::malloc(bytes);
    if (address == nullptr) return nullptr;
    try {
        memory.slots.push_back(Slot{address, bytes, true});
    } catch (const std::bad_alloc&) {
        // No exception may pass through libbz2's C code; null makes it report BZ_MEM_ERROR
        // instead.
        std::free(address);
        return nullptr;
    }
    return address;
}

void Decoder_memory::release(void* self, void* address) {
    auto& memory = *static_cast<Decoder_memory*>(self);
    for (Slot& slot : memory.slots) {
        if (slot.address == address) {
            // The memory stays allocated for the next block and is freed by the destructor.
            slot.in_use = false;
            return;
        }
    }
}

Decompressor::~Decompressor() {
    if (open) BZ2_bzDecompressEnd(&stream);
}

int Decompressor::start(Decoder_memory& memory) noexcept {
    // The allocator has to be set first, because the init call already allocates through it.
    memory.attach(stream);
    const int status = BZ2_bzDecompressInit(&stream, 0, 0);
    open = status == BZ_OK;
    return status;
}

bool may_be_block(const Segment& segment) noexcept {
    // Both the magic (48 bits) and the checksum (32 bits) must be there, as decode_block() reads
    // the checksum without looking at the length.
    return segment.kind == Segment::Kind::block && segment.at_magic && !segment.last &&
           segment.end - segment.start >= magic_bits + crc_bits;
}

bool is_decodable(const Segment& segment) noexcept {
    return may_be_block(segment) && segment.level > 0;
}

Block decode_block(const Segment& segment, int level, Decoder_memory& memory, Output_budget* budget,
                   std::size_t index) {
    Block block;
    const unsigned char* bits = segment.bytes.data();
    // The segment's bytes begin with the byte that holds its first bit, so just the offset in that
    // byte counts: a start at bit 83 gives 3.
    const std::uint64_t from = segment.start % 8;
    const std::uint64_t length = segment.end - segment.start;
    block.crc = static_cast<std::uint32_t>(read_bits(bits, from + magic_bits, crc_bits));

    std::vector<unsigned char> bits_stream;
    bits_stream.reserve(header_size +
                        static_cast<std::size_t>((length + magic_bits + crc_bits) / 8) + 1);
    Bit_writer writer(bits_stream);
    writer.put('B', 8);
    writer.put('Z', 8);
    writer.put('h', 8);
    // The header's digit, '1' to '9'. It may be higher than the block's own level, which costs
    // memory but decodes the same.
    writer.put(static_cast<std::uint64_t>('0' + level), 8);
    writer.copy(bits, from, length);
    writer.put(end_magic, magic_bits);
    // The stream's checksum combines those of its blocks, starting from zero; with one block it
    // equals that block's.
    writer.put(block.crc, crc_bits);

    Decompressor decoder;
    if (decoder.start(memory) != BZ_OK) return block;
    bz_stream& stream = decoder.stream;
    stream.next_in = reinterpret_cast<char*>(bits_stream.data());
    stream.avail_in = static_cast<unsigned>(bits_stream.size());
    block.output = Output(block_chunk(segment.level), budget, index);
    for (;;) {
        block.output.prepare(stream);
        const int status = BZ2_bzDecompress(&stream);
        block.output.commit(stream);
        if (status == BZ_STREAM_END) {
            // Input left over means that the segment held more than this one block, so the result
            // is not accepted.
            block.ok = stream.avail_in == 0;
            break;
        }
        // Room left means libbz2 wants input that is not there.
        if (status != BZ_OK || stream.avail_out > 0) break;
    }
    return block;
}

}  // namespace bzip2
}  // namespace IO
