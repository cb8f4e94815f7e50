/*
 * Works on bzip2 data below the level of whole bytes: header levels, block checksums, and bit
 * fields at any offset, since blocks need not start on a byte boundary. read_bits() and Bit_writer
 * both count bits from the most significant end of each byte, and copy() depends on their
 * agreeing. bytes_with_crc() runs the checksum backwards to build data with a wanted CRC, using
 * tables made at compile time. The error names serve the messages of the reading and writing
 * sides.
 */
#include "io/bzip2/format.h"

#include <bzlib.h>

#include <array>
#include <cstring>

namespace IO {
namespace bzip2 {

namespace {

// The usual CRC-32 polynomial, but applied most significant bit first, so the results differ from
// zlib's crc32().
constexpr std::uint32_t polynomial = 0x04c11db7;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ polynomial : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

// The index of the table entry whose low byte is `low`: the low bytes are a
// permutation, which is what lets four bytes reach any CRC.
constexpr std::array<std::uint8_t, 256> make_low_byte_index() {
    std::array<std::uint8_t, 256> index{};
    for (unsigned i = 0; i < 256; ++i) index[crc_table[i] & 0xff] = static_cast<std::uint8_t>(i);
    return index;
}

constexpr std::array<std::uint8_t, 256> low_byte_index = make_low_byte_index();

inline std::uint32_t crc_step(std::uint32_t crc, unsigned char byte) noexcept {
    return (crc << 8) ^ crc_table[(crc >> 24) ^ byte];
}

}  // namespace

int header_level(const unsigned char* header) noexcept {
    // Four bytes must be readable. 0 stands for no valid header, as real levels run from 1 to 9.
    if (header[0] != 'B' || header[1] != 'Z' || header[2] != 'h') return 0;
    if (header[3] < '1' || header[3] > '9') return 0;
    return header[3] - '0';
}

std::uint32_t block_crc(const unsigned char* data, std::size_t size) noexcept {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) crc = crc_step(crc, data[i]);
    // Starts from all ones and ends inverted, so empty data has the CRC 0.
    return ~crc;
}

// `size` must be at least 4, because the last four bytes are what steers the CRC. With 10, the
// first six are "abcdef" and the other four are computed.
std::vector<unsigned char> bytes_with_crc(std::uint32_t crc, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::uint32_t state = 0xffffffffu;
    for (std::size_t i = 0; i + 4 < size; ++i) {
        bytes[i] = static_cast<unsigned char>('a' + i % 26);
        state = crc_step(state, bytes[i]);
    }
    // Walk back from the register value wanted after the last four bytes: each
    // step's table index shows in the low byte of what the step produced.
    const std::uint32_t target = ~crc;
    unsigned index[4];
    std::uint32_t known = target;
    for (int step = 3; step >= 0; --step) {
        // crc_step() shifts a zero byte in at the bottom, so the low byte of its result comes from
        // the table entry alone and identifies it.
        index[step] = low_byte_index[known & 0xff];
        // Undoes the step, except for the top byte that was shifted out. One known byte is lost
        // each time, and the four are just enough for four steps.
        known = (known ^ crc_table[index[step]]) >> 8;
    }
    for (int step = 0; step < 4; ++step) {
        // The table index was the register's top byte XORed with the data byte; the real register,
        // known going forwards, gives the data byte.
        const auto byte = static_cast<unsigned char>(index[step] ^ (state >> 24));
        bytes[size - 4 + static_cast<std::size_t>(step)] = byte;
        state = crc_step(state, byte);
    }
    return bytes;
}

std::uint64_t read_bits(const unsigned char* bytes, std::uint64_t at, unsigned count) noexcept {
    const unsigned char* from = bytes + at / 8;
    const unsigned skip = static_cast<unsigned>(at % 8);
    // Bit 13 with a count of 32 has skip 5 and spans 5 bytes; the 40 bits read are then shifted
    // right by 3. Skip and count together must not exceed 64, or the first bits fall out of
    // `value`.
    const unsigned span = (skip + count + 7) / 8;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < span; ++i) value = (value << 8) | from[i];
    value >>= span * 8 - skip - count;
    // Shifting by 64 is undefined, so a full word goes without a mask.
    return count == 64 ? value : value & ((std::uint64_t{1} << count) - 1);
}

// Writes the low `count` bits, highest first, filling the last byte before adding another. With 5
// bits of it taken, a 6-bit value puts its top 3 bits there and the other 3 at the top of a new
// byte.
void Bit_writer::put(std::uint64_t value, unsigned count) {
    while (count > 0) {
        const unsigned used = static_cast<unsigned>(bits % 8);
        if (used == 0) out.push_back(0);
        const unsigned room = 8 - used;
        const unsigned take = count < room ? count : room;
        const auto piece = static_cast<unsigned>((value >> (count - take)) & ((1u << take) - 1));
        out.back() = static_cast<unsigned char>(out.back() | (piece << (room - take)));
        count -= take;
        bits += take;
    }
}

void Bit_writer::copy(const unsigned char* bytes, std::uint64_t at, std::uint64_t count) {
    // Whole bytes while the writer is on a byte boundary: the bulk of a block.
    if (bits % 8 == 0 && count >= 8) {
        const std::uint64_t whole = count / 8;
        const unsigned char* from = bytes + at / 8;
        const unsigned shift = static_cast<unsigned>(at % 8);
        const std::size_t old = out.size();
        out.resize(old + whole);
        unsigned char* to = out.data() + old;
        if (shift == 0) {
            std::memcpy(to, from, whole);
        } else {
            // Shifted, each output byte takes bits from two source bytes, both
            // inside the range copied.
            for (std::uint64_t i = 0; i < whole; ++i)
                to[i] =
                    static_cast<unsigned char>((from[i] << shift) | (from[i + 1] >> (8 - shift)));
        }
        bits += whole * 8;
        at += whole * 8;
        count -= whole * 8;
    }
    // The remaining bits, or all of them when the writer is off a byte boundary. Pieces of 32 stay
    // within read_bits() at any offset: 7 + 32 is below 64.
    while (count > 0) {
        const unsigned take = count < 32 ? static_cast<unsigned>(count) : 32;
        put(read_bits(bytes, at, take), take);
        at += take;
        count -= take;
    }
}

namespace {

const char* code_name(int code) noexcept {
    switch (code) {
        case BZ_SEQUENCE_ERROR:
            return "BZ_SEQUENCE_ERROR";
        case BZ_PARAM_ERROR:
            return "BZ_PARAM_ERROR";
        case BZ_MEM_ERROR:
            return "BZ_MEM_ERROR";
        case BZ_DATA_ERROR:
            return "BZ_DATA_ERROR";
        case BZ_DATA_ERROR_MAGIC:
            return "BZ_DATA_ERROR_MAGIC";
        case BZ_IO_ERROR:
            return "BZ_IO_ERROR";
        case BZ_UNEXPECTED_EOF:
            return "BZ_UNEXPECTED_EOF";
        case BZ_OUTBUFF_FULL:
            return "BZ_OUTBUFF_FULL";
        case BZ_CONFIG_ERROR:
            return "BZ_CONFIG_ERROR";
        default:
            return "Unknown";
    }
}

}  // namespace

// BZ_DATA_ERROR gives "-4: BZ_DATA_ERROR"; a code without a name here still shows its number.
std::string code_text(int code) {
    return std::to_string(code) + ": " + code_name(code);
}

}  // namespace bzip2
}  // namespace IO
