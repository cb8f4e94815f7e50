#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/mode.h"
#include "io/unit_encoder.h"

namespace IO {
namespace lz4 {

// Writes lz4 frames of independent blocks, each with its block checksum,
// and the frame's content checksum, so that a reader can check every block
// before using it. Without records announced, the file is one frame. With
// records announced (begin_record()), a frame ends only where a record
// begins (see unit_mark::starts_unit(), with 4 MiB units), and a unit mark
// (unit_mark::skippable) precedes each frame. IO::append adds frames after
// the old contents. Failures and their texts are Unit_encoder's; liblz4's
// failures carry its error name and code.
class Encoder : public Unit_encoder {
public:
    static constexpr std::size_t unit_input = 4u << 20;

    // Throws the open error. A frame begins at the first write (or at close()).
    // `unit`, for tests, replaces the unit size and picks the smallest
    // block size liblz4 has (64 KiB, 256 KiB, 1 MiB, 4 MiB) that holds it.
    // `level` (1 to 12; from 3 on liblz4's high-compression mode) replaces
    // liblz4's default, which is 1's fast mode.
    Encoder(const std::string& path, mode_t mode, std::size_t unit = unit_input,
            std::optional<int> level = std::nullopt);
    // Closes the file if it is still open.
    ~Encoder() override;

private:
    void encode(const unsigned char* buffer, std::size_t length) override;
    void begin_unit(std::uint64_t size) override;
    void end_unit() override;
    bool finish() override;
    void begin_frame();
    void end_frame();

    struct Context;
    std::unique_ptr<Context> context;
    std::vector<unsigned char> compressed;
};

}  // namespace lz4
}  // namespace IO
