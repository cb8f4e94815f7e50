#pragma once

#include <cstdint>

#include "io/byte_source.h"
#include "io/descriptor.h"

namespace IO {

// An open descriptor (a file, a pipe, a terminal) read from where it stands
// with read(2), up to `limit` bytes at most. Owns the descriptor.
class Descriptor_source : public Byte_source {
public:
    static constexpr std::uint64_t unlimited = ~std::uint64_t{0};

    explicit Descriptor_source(Descriptor descriptor, std::uint64_t limit = unlimited) noexcept;

    // One read(2), retried on EINTR unless IO::is_interrupted(): on a pipe,
    // what the writer has sent.
    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return offset; }
    // Seeks over a regular file (never past its end); reads otherwise.
    std::uint64_t skip(std::uint64_t count) override;
    // -1 for a regular file, which poll(2) always calls ready.
    int get_descriptor() const noexcept override;

private:
    Descriptor descriptor;
    std::uint64_t offset = 0;
    std::uint64_t limit;
    bool regular;
};

}  // namespace IO
