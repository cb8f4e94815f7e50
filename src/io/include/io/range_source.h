#pragma once

#include <cstdint>

#include "io/byte_source.h"

namespace IO {

// The bytes [begin, end) of an open file, read with pread(2): the
// descriptor's file offset stays where it is, so a writer may share it. Does
// not own the descriptor, which must stay open while this lives.
class Range_source : public Byte_source {
public:
    Range_source(int descriptor, std::uint64_t begin, std::uint64_t end) noexcept;

    // Short only at the end of the range or of the file.
    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return at - begin; }
    std::uint64_t skip(std::uint64_t count) override;

private:
    int descriptor;
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t at;
};

}  // namespace IO
