#include "io/lz4/xxh32.h"

#include <cstring>

namespace IO {
namespace lz4 {

namespace {

constexpr std::uint32_t prime1 = 0x9E3779B1u;
constexpr std::uint32_t prime2 = 0x85EBCA77u;
constexpr std::uint32_t prime3 = 0xC2B2AE3Du;
constexpr std::uint32_t prime4 = 0x27D4EB2Fu;
constexpr std::uint32_t prime5 = 0x165667B1u;

inline std::uint32_t rotate(std::uint32_t value, int bits) noexcept {
    return (value << bits) | (value >> (32 - bits));
}

inline std::uint32_t read32(const unsigned char* at) noexcept {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

inline std::uint32_t round(std::uint32_t lane, std::uint32_t input) noexcept {
    return rotate(lane + input * prime2, 13) * prime1;
}

// Takes in the whole stripes of [at, at + size); returns what is left.
std::size_t stripes(std::uint32_t* lanes, const unsigned char* at, std::size_t size) noexcept {
    std::uint32_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    const unsigned char* const end = at + size / 16 * 16;
    for (; at < end; at += 16) {
        a = round(a, read32(at));
        b = round(b, read32(at + 4));
        c = round(c, read32(at + 8));
        d = round(d, read32(at + 12));
    }
    lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
    return size % 16;
}

}  // namespace

void Xxh32::reset() noexcept {
    lanes[0] = prime1 + prime2;
    lanes[1] = prime2;
    lanes[2] = 0;
    lanes[3] = 0u - prime1;
    length = 0;
}

void Xxh32::update(const unsigned char* bytes, std::size_t size) noexcept {
    if (size == 0) return;  // `bytes` may be null then
    std::size_t begun = static_cast<std::size_t>(length % 16);
    length += size;
    if (begun > 0) {
        const std::size_t n = size < 16 - begun ? size : 16 - begun;
        std::memcpy(tail + begun, bytes, n);
        bytes += n;
        size -= n;
        begun += n;
        if (begun < 16) return;
        stripes(lanes, tail, 16);
        if (size == 0) return;
    }
    const std::size_t left = stripes(lanes, bytes, size);
    std::memcpy(tail, bytes + size - left, left);
}

std::uint32_t Xxh32::digest() const noexcept {
    std::uint32_t hash = length >= 16 ? rotate(lanes[0], 1) + rotate(lanes[1], 7) +
                                            rotate(lanes[2], 12) + rotate(lanes[3], 18)
                                      : prime5;
    hash += static_cast<std::uint32_t>(length);
    const std::size_t left = static_cast<std::size_t>(length % 16);
    std::size_t at = 0;
    for (; at + 4 <= left; at += 4) hash = rotate(hash + read32(tail + at) * prime3, 17) * prime4;
    for (; at < left; ++at) hash = rotate(hash + tail[at] * prime5, 11) * prime1;
    hash ^= hash >> 15;
    hash *= prime2;
    hash ^= hash >> 13;
    hash *= prime3;
    hash ^= hash >> 16;
    return hash;
}

std::uint32_t xxh32(const unsigned char* bytes, std::size_t size) noexcept {
    Xxh32 state;
    state.update(bytes, size);
    return state.digest();
}

}  // namespace lz4
}  // namespace IO
