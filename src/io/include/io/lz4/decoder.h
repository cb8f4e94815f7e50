#pragma once

#include <cstddef>
#include <memory>

#include "io/unit_decoder.h"

namespace IO {
namespace lz4 {

// Reads an lz4 file in the frame format: every frame in order as one
// stream, skippable frames skipped, nothing else after the last frame (the
// legacy format is refused). Each block is handed to liblz4 whole with its
// block checksum, and a frame's output is held until the frame ended (its
// content checksum, when it has one, verified) up to
// Unit_decoder::hold_limit bytes; past that the frame's blocks are
// delivered as they decode, each after its block checksum passed when it has
// one. Failures name "IO::lz4::File::read()" and "Error lz4: <liblz4's error
// name> (<its error code>)"; data cut short (an empty file too) is
// "unexpected end of file (12)" (12 is liblz4's frameHeader_incomplete code).
// `source` must outlive the decoder.
class Decoder final : public Unit_decoder {
public:
    explicit Decoder(Byte_source& source);
    ~Decoder() override;

private:
    bool advance() override;
    bool start_frame();
    // Hands the next `size` stored bytes to liblz4; returns its hint (0 once
    // a frame ended).
    std::size_t decode(std::size_t size);

    struct Context;
    std::unique_ptr<Context> context;
    bool started = false;
    bool in_frame = false;
    bool block_checksums = false;
    bool content_checksum = false;
    std::size_t block_limit = 0;
};

}  // namespace lz4
}  // namespace IO
