#pragma once

#include <cstddef>
#include <cstdint>

namespace IO {
namespace lz4 {

// XXH32 with seed 0, the hash lz4 frames use for their checksums, computed
// piece by piece: the same values liblz4 writes. The state is a
// plain value: the four lanes, the length so far and the bytes of a stripe
// begun (length % 16 of them), so that it can be stored and taken up again.
struct Xxh32 {
    std::uint32_t lanes[4];
    std::uint64_t length = 0;
    unsigned char tail[16] = {};

    Xxh32() noexcept { reset(); }
    void reset() noexcept;
    void update(const unsigned char* bytes, std::size_t size) noexcept;
    // The hash of every byte so far; the state is kept.
    std::uint32_t digest() const noexcept;
};

// The hash of `size` bytes at once.
std::uint32_t xxh32(const unsigned char* bytes, std::size_t size) noexcept;

}  // namespace lz4
}  // namespace IO
