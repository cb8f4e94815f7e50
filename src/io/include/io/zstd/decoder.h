#pragma once

#include <memory>

#include "io/unit_decoder.h"

namespace IO {
namespace zstd {

// Reads a zstd file: every frame in order as one stream, skippable frames
// skipped, nothing else allowed after the last frame. A frame's output is
// held until the frame ended (its content checksum, when it has one,
// verified) up to Unit_decoder::hold_limit bytes; a larger frame is
// delivered as it decodes. Failures name "IO::zstd::File::read()" and
// "Error zstd: <libzstd's text> (<libzstd's error code>)"; data cut inside a
// frame (an empty file too) is "unexpected end of file (72)". `source`
// must outlive the decoder. Throws std::bad_alloc when libzstd has no memory.
//
// In salvage mode a damaged frame, one whose checksum failed or that the
// data ends inside is passed over to the next frame (or skippable frame)
// that decodes, searched for from the failed frame's second byte. A frame
// without a checksum is then delivered only once it decoded cleanly to its
// end (libzstd checks a stated content size), unless it is larger than the
// hold limit.
class Decoder final : public Unit_decoder {
public:
    explicit Decoder(Byte_source& source);
    ~Decoder() override;

private:
    bool advance() override;
    void resume() override;

    struct Context;
    std::unique_ptr<Context> context;
    bool in_frame = false;
    bool output_full = false;
    bool started = false;
};

}  // namespace zstd
}  // namespace IO
