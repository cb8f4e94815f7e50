#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/back_end.h"
#include "io/byte_source.h"

namespace IO {

// Finds the format of data from its first bytes: the constructor reads ahead
// what detection_length() asks for (a pipe is waited on for no more than
// that), and the bytes are then replayed before reading goes on from the
// source they came from. A read that failed while peeking is thrown, as
// Read_failure, where reading gets to it. Owns `source`.
class Replay_source : public Byte_source {
public:
    explicit Replay_source(std::unique_ptr<Byte_source> source);

    // The back end the peeked bytes show (detect_back_end()).
    Back_end detect() const noexcept;

    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override;
    std::uint64_t skip(std::uint64_t count) override;
    // -1 while peeked bytes are left: they are ready whatever the descriptor says.
    int get_descriptor() const noexcept override;
    bool would_wait() override;

private:
    void pass_failure();

    static constexpr std::size_t peek_size = 64;
    // Skippable frames beyond this are not looked past: the data is zstd's.
    static constexpr std::size_t peek_limit = std::size_t{16} << 20;
    std::unique_ptr<Byte_source> source;
    std::vector<unsigned char> peeked;
    std::size_t length = 0;
    std::size_t at = 0;
    int failed = 0;  // errno of a read that failed while peeking
};

}  // namespace IO
