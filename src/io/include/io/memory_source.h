#pragma once

#include <cstddef>
#include <cstdint>

#include "io/byte_source.h"

namespace IO {

// Bytes in memory, which must outlive this object; never fails.
class Memory_source : public Byte_source {
public:
    Memory_source(const unsigned char* data, std::size_t size) noexcept : data(data), size(size) {}

    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return at; }
    std::uint64_t skip(std::uint64_t count) override;

private:
    const unsigned char* data;
    std::size_t size;
    std::size_t at = 0;
};

}  // namespace IO
