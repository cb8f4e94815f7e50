#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/byte_source.h"
#include "io/decoder.h"

namespace test {

// Bytes in memory as a Byte_source, handed out at most `step` at a time so
// that units straddle reads.
class Memory_source : public IO::Byte_source {
public:
    Memory_source(const unsigned char* data, std::size_t size, std::size_t step = SIZE_MAX)
        : data(data), size(size), step(step) {}

    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return at; }

private:
    const unsigned char* data;
    std::size_t size;
    std::size_t step;
    std::size_t at = 0;
};

// What each library makes of a whole file in one call, as the readers must
// read it: every frame or stream in order, skippable frames and xz stream
// padding passed over, nothing else after the end, an empty file invalid.
// Each returns false for data that is not valid as a whole.
bool zstd_one_shot(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& out);
bool xz_one_shot(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& out);
bool lz4_one_shot(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& out);

// What a decoder delivered over a whole input, requests of `request` bytes.
struct Decoded {
    std::vector<unsigned char> bytes;
    bool clean;           // ended with read() returning 0
    std::string message;  // of the failure otherwise
};
Decoded decode_all(IO::Decoder& decoder, std::size_t request);

}  // namespace test
