#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The parts of the bzip2 format that the parallel reader needs beyond
// libbz2's interface. Bit positions count from the first bit of the file,
// most significant bit of each byte first, as bzip2 writes them.
namespace IO {
namespace bzip2 {

// 48-bit magics: a block begins with the first, a stream's last block is
// followed by the second and then the stream's combined CRC (32 bits), after
// which the stream is padded to a byte boundary.
constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;
constexpr unsigned magic_bits = 48;
constexpr unsigned crc_bits = 32;

// A stream header: "BZh" and the block size digit '1' to '9'.
constexpr unsigned header_size = 4;
// Decoding with the largest block size accepts every block a smaller one does
// and decodes it to the same bytes.
constexpr int max_level = 9;
// The level (1 to 9) a 4-byte stream header announces, 0 when it is none.
int header_level(const unsigned char* header) noexcept;

// The block CRC libbz2 computes over a block's decoded bytes.
std::uint32_t block_crc(const unsigned char* data, std::size_t size) noexcept;
// The stream's combined CRC after one more block.
inline std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t block) noexcept {
    return ((combined << 1) | (combined >> 31)) ^ block;
}
// `size` bytes (at least 4) whose block CRC is `crc`.
std::vector<unsigned char> bytes_with_crc(std::uint32_t crc, std::size_t size);

// The `count` bits (at most 57) at bit `at` of `bytes`, which must hold them.
std::uint64_t read_bits(const unsigned char* bytes, std::uint64_t at, unsigned count) noexcept;

// libbz2's status code as messages show it: "-4: BZ_DATA_ERROR".
std::string code_text(int code);

// Appends bits to a byte vector; the last byte is padded with zero bits.
class Bit_writer {
public:
    explicit Bit_writer(std::vector<unsigned char>& out) : out(out) {}
    void put(std::uint64_t value, unsigned count);
    // Copies `count` bits starting at bit `at` of `bytes`.
    void copy(const unsigned char* bytes, std::uint64_t at, std::uint64_t count);
    std::uint64_t size() const noexcept { return bits; }

private:
    std::vector<unsigned char>& out;
    std::uint64_t bits = 0;
};

}  // namespace bzip2
}  // namespace IO
