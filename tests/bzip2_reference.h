#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test {

// What libbz2 alone makes of a file of bzip2 streams written back to back,
// read stream after stream as the bzip2 back end reads it, counting only the
// bytes that passed their block's CRC check. libbz2 is fed one byte at a time
// and asks for more only between blocks, so whatever it has written when it
// asks has passed its check.
struct Bzip2_reference {
    std::vector<unsigned char> bytes;
    // BZ_OK when the data ended right after a stream; else libbz2's code
    // (BZ_UNEXPECTED_EOF when it wanted more than there was).
    int code;
    // Decoding stopped once `limit` bytes were out: the end is unknown.
    bool stopped;
};

Bzip2_reference bzip2_reference(const unsigned char* data, std::size_t size,
                                std::size_t limit = SIZE_MAX);

}  // namespace test
