#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "io/byte_source.h"
#include "io/decoder.h"

namespace IO {

// Stored bytes as they are, through one large reused buffer, so that small
// records cost no system call. Throws IO::exception with the facade's texts
// ("IO::File::read()"); bytes of a failing read stand in the buffer.
class Plain_decoder : public Decoder {
public:
    // Reads `source`, which must outlive this object.
    explicit Plain_decoder(Byte_source& source);

    std::size_t read(unsigned char* buffer, std::size_t length) override;
    // Bytes delivered or skipped so far.
    std::uint64_t get_input_offset() const noexcept override {
        return delivered.load(std::memory_order_relaxed);
    }
    // Plain data has no unit to check: salvage mode only makes a short
    // read at the end a return rather than an error.
    bool set_salvage(bool) noexcept override {
        salvage = true;
        return true;
    }
    const unsigned char* view(std::size_t length) noexcept override {
        if (end - start < length) return nullptr;
        const unsigned char* bytes = buffer.get() + start;
        start += length;
        delivered.fetch_add(length, std::memory_order_relaxed);
        return bytes;
    }
    const unsigned char* peek(std::size_t& size) noexcept override {
        size = end - start;
        return buffer.get() + start;
    }
    // Moves up to `count` bytes forward; returns how many, fewer only at the end.
    std::uint64_t skip(std::uint64_t count);

private:
    // Reads of 1 MiB spent a quarter of a hex run in the kernel's read-ahead
    // bookkeeping (page_cache_next_miss, seen with perf); 256 KiB do not.
    static constexpr std::size_t buffer_size = std::size_t{1} << 18;

    Byte_source& source;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t start = 0;
    std::size_t end = 0;
    bool finished = false;
    bool salvage = false;
    std::atomic<std::uint64_t> delivered{0};
};

}  // namespace IO
