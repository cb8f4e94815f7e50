#pragma once

#include <cstddef>

namespace Msgpack {

// How far the first MessagePack value of some bytes reaches, found by
// walking its headers alone: nothing is unpacked or allocated.
struct Value_extent {
    enum Status { complete, incomplete, invalid };
    Status status;
    std::size_t size;  // of the complete value; 0 otherwise
};

// Containers open at once that msgpack-c unpacks; one more is refused.
constexpr unsigned max_open_containers = 32;

// The first value of `data`: complete (with its size), incomplete (the
// bytes end inside it, or before the items its counts announce), or invalid (the byte 0xC1, or
// containers nested deeper than max_open_containers). A value is accepted exactly where
// Msgpack::Unpacker would unpack it.
Value_extent measure_value(const unsigned char* data, std::size_t length) noexcept;

// Whether `data` holds exactly one complete MessagePack value and nothing
// after it. Empty data holds none.
inline bool is_one_value(const unsigned char* data, std::size_t length) noexcept {
    const Value_extent extent = measure_value(data, length);
    return extent.status == Value_extent::complete && extent.size == length;
}

}  // namespace Msgpack
