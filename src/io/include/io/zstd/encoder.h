#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/mode.h"
#include "io/unit_encoder.h"

namespace IO {
namespace zstd {

// Writes a zstd file as a sequence of frames, every frame with its content
// size and checksum, so that a reader can hold and check each frame and
// decode frames in parallel. Without records announced, frames hold at most
// frame_input bytes each. With records announced (begin_record()), a frame
// is cut only where a record begins (see unit_mark::starts_unit()), and a
// unit mark (unit_mark::skippable) precedes it; a frame holding a record
// larger than frame_input is compressed as it comes, its size pledged.
// IO::append adds frames after the old contents. Failures and their texts
// are Unit_encoder's; libzstd's failures carry its error name and code.
class Encoder : public Unit_encoder {
public:
    static constexpr std::size_t frame_input = 4u << 20;
    static constexpr int default_level = 3;

    // Throws the open error. `unit` (at least 1) replaces frame_input, for
    // tests; `level` (1 to 19) replaces default_level.
    Encoder(const std::string& path, mode_t mode, std::size_t unit = frame_input,
            std::optional<int> level = std::nullopt);
    // Closes the file if it is still open.
    ~Encoder() override;

private:
    void encode(const unsigned char* buffer, std::size_t length) override;
    void begin_unit(std::uint64_t size) override;
    void end_unit() override;
    // Writes the last frame (an empty one when nothing was written); false
    // when a pledged frame was cut short.
    bool finish() override;
    void write_frame();
    // Compresses `length` bytes of the frame whose size was pledged, ending
    // it with the last of them.
    void stream(const unsigned char* buffer, std::size_t length);

    struct Context;
    std::unique_ptr<Context> context;
    std::vector<unsigned char> pending;
    std::vector<unsigned char> compressed;
    bool wrote_frame = false;
    std::uint64_t streaming = 0;  // bytes still to come of a pledged frame
};

}  // namespace zstd
}  // namespace IO
