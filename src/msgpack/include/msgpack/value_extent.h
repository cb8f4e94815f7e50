#pragma once

#include <cstddef>
#include <cstdint>

#include "msgpack/item_walk.h"

namespace Msgpack {

// How far the first MessagePack value of some bytes reaches, found by
// walking its headers alone: nothing is unpacked or allocated.
struct Value_extent {
    enum Status { complete, incomplete, invalid };
    Status status;
    std::size_t size;  // of the complete value; 0 otherwise
};

// A walk over one value whose bytes arrive in pieces: each step() goes on
// from where the last one stopped, so the value is walked once however its
// bytes arrive, and str, bin and ext data are passed over without being
// needed. Keeps no pointer between steps.
class Value_walk {
public:
    // Walks on over the first `arrived` bytes of the value at `data` (those
    // of the earlier steps, at the same offsets from `data`, and any more),
    // for a value that may take `limit` bytes at most (`arrived` <= `limit`,
    // the same limit at every step).
    // complete: its size, which its last str, bin or ext data may reach
    // beyond `arrived`; invalid as for measure_value(); incomplete:
    // get_needed() bytes must arrive before the walk can go on, more than
    // `limit` when the value cannot end within it. After complete or
    // invalid, later steps return the same.
    Value_extent step(const unsigned char* data, std::size_t arrived, std::size_t limit) noexcept;

    // After an incomplete step: the bytes the value needs at least.
    std::uint64_t get_needed() const noexcept { return needed; }

private:
    payload::Item_walk walk;
    std::uint64_t unbegun = 0;  // items announced and not yet begun: a byte each at least
    std::uint64_t at = 0;       // where the next item begins
    std::uint64_t needed = 0;
    Value_extent::Status status = Value_extent::incomplete;
};

// The first value of `data`: complete (with its size), incomplete (the
// bytes end inside it, or before the items its counts announce), or invalid (the byte 0xC1, or
// containers nested deeper than max_open_containers). A value is accepted exactly where
// Msgpack::Unpacker would unpack it.
inline Value_extent measure_value(const unsigned char* data, std::size_t length) noexcept {
    Value_walk walk;
    return walk.step(data, length, length);
}

// Whether `data` holds exactly one complete MessagePack value and nothing
// after it. Empty data holds none.
inline bool is_one_value(const unsigned char* data, std::size_t length) noexcept {
    const Value_extent extent = measure_value(data, length);
    return extent.status == Value_extent::complete && extent.size == length;
}

}  // namespace Msgpack
