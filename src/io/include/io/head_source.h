#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/byte_source.h"

namespace IO {

// Passes a source's bytes on and keeps a copy of the first head_size of
// them, so that a failure at the start can tell what the data looks like.
// Owns `source`. Any thread may ask for the head while another reads.
class Head_source : public Byte_source {
public:
    static constexpr std::size_t head_size = 64;

    explicit Head_source(std::unique_ptr<Byte_source> source) noexcept
        : source(std::move(source)) {}

    // The first bytes read, in order: up to head_size, fewer when fewer
    // were read (or a skip came before them).
    const unsigned char* get_head() const noexcept { return head; }
    std::size_t get_head_size() const noexcept { return kept.load(std::memory_order_acquire); }

    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return source->get_offset(); }
    std::uint64_t skip(std::uint64_t count) override;
    int get_descriptor() const noexcept override { return source->get_descriptor(); }
    bool would_wait() override { return source->would_wait(); }

private:
    std::unique_ptr<Byte_source> source;
    unsigned char head[head_size];
    std::atomic<std::size_t> kept{0};
    bool keeping = true;  // the reading thread's alone
};

}  // namespace IO
