/*
 * Buffers a source so that bytes can be looked at in one piece before they are consumed.
 * Unconsumed bytes lie from `begin` to `end` in `storage`; while a mark is set, the consumed bytes
 * from `mark_at` on are kept as well. fill and gather may move or resize the storage, so pointers
 * into it must be fetched again after them.
 */
#include "io/source_buffer.h"

#include <algorithm>
#include <cstring>

namespace IO {

Source_buffer::Source_buffer(Byte_source& source, std::size_t read_size)
    : source(source), read_size(read_size), storage(read_size) {}

void Source_buffer::compact() noexcept {
    // With the mark at 40, `begin` at 100 and `end` at 160, 120 bytes move and the three become 0,
    // 60 and 120.
    const std::size_t keep = marked ? mark_at : begin;
    if (keep == 0) return;
    std::memmove(storage.data(), storage.data() + keep, end - keep);
    end -= keep;
    begin -= keep;
    mark_at -= marked ? keep : 0;
}

bool Source_buffer::fill() {
    if (begin == end && !marked) begin = end = 0;
    if (storage.size() - end < read_size) {
        // Keep the unconsumed bytes at the front, growing only for a unit
        // larger than what a read brings. Bytes kept from a mark may fill
        // most of the storage: it doubles then rather than moving them for
        // every read.
        const std::size_t kept = end - (marked ? mark_at : begin);
        if (kept > storage.size() / 2) {
            storage.resize(std::max(2 * storage.size(), end + read_size));
        } else {
            compact();
        }
        // With reads of 64, 64 bytes of storage and only the last 24 unconsumed, compacting leaves
        // room for 40, so the storage grows to 88.
        if (storage.size() - end < read_size) storage.resize(end + read_size);
    }
    const std::size_t got = source.read(storage.data() + end, storage.size() - end);
    end += got;
    return got > 0;
}

bool Source_buffer::gather(std::size_t count) {
    while (size() < count) {
        if (begin + count > storage.size()) compact();
        if (begin + count > storage.size())
            storage.resize(std::max(begin + count, storage.size() + read_size));
        const std::size_t got = source.read(storage.data() + end, storage.size() - end);
        // False means the source ended first; the bytes that did come stay buffered.
        if (got == 0) return false;
        end += got;
    }
    return true;
}

void Source_buffer::consume(std::size_t count) noexcept {
    begin += count;
    consumed.fetch_add(count, std::memory_order_relaxed);
}

void Source_buffer::put_back(const unsigned char* bytes, std::size_t count) {
    if (begin < count) {
        std::vector<unsigned char> grown(count + std::max(end - begin, read_size));
        std::memcpy(grown.data() + count, storage.data() + begin, end - begin);
        end = count + (end - begin);
        begin = count;
        storage.swap(grown);
    }
    begin -= count;
    std::memcpy(storage.data() + begin, bytes, count);
    // These bytes are counted again when they are next consumed.
    consumed.fetch_sub(count, std::memory_order_relaxed);
}

}  // namespace IO
