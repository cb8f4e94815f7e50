#pragma once

#include <cstddef>
#include <cstdint>

namespace IO {

// Where a reader's stored bytes come from: an open descriptor, a pread(2)
// range of one, or memory. Back ends read through this and nothing else, so
// that tests and fuzz targets can hand them bytes without a file.
class Byte_source {
public:
    virtual ~Byte_source() = default;

    // Reads up to `max` bytes into `buffer` and returns how many; 0 only at
    // the end of the data (or with `max` 0). A failing read throws
    // IO::exception (is_error 1) with errno's number and text.
    virtual std::size_t read(unsigned char* buffer, std::size_t max) = 0;

    // Bytes handed out so far.
    virtual std::uint64_t get_offset() const noexcept = 0;
};

}  // namespace IO
