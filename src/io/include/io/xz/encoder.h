#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/mode.h"
#include "io/unit_encoder.h"

namespace IO {
namespace xz {

// Writes xz streams of blocks of at most block_input bytes of content
// each, every block with both sizes in its header and a CRC64, so that a
// reader can hold and check each block and decode blocks in parallel.
// Without records announced, the file is one stream. With records announced
// (begin_record()), a stream ends only where a record begins (see
// unit_mark::starts_unit(), with units of block_input bytes), and a unit
// mark (unit_mark::xz, an empty stream) precedes each stream. IO::append
// adds streams after the old contents. Failures and their texts are
// Unit_encoder's; liblzma's failures carry its lzma_ret.
class Encoder : public Unit_encoder {
public:
    static constexpr std::size_t block_input = 4u << 20;
    static constexpr unsigned default_preset = 6;

    // Throws the open error. A stream begins at the first write (or at close()); an
    // encoder liblzma cannot set up then throws the write error.
    // `unit` (at least 1) replaces block_input, for tests; `level` (0 to 9)
    // replaces default_preset.
    Encoder(const std::string& path, mode_t mode, std::size_t unit = block_input,
            std::optional<int> level = std::nullopt);
    // Closes the file if it is still open.
    ~Encoder() override;

private:
    void encode(const unsigned char* buffer, std::size_t length) override;
    void begin_unit(std::uint64_t size) override;
    void end_unit() override;
    bool finish() override;
    // Runs liblzma over what it was given, writing full output buffers;
    // true once the stream ended (after `finish`).
    bool code(bool finish);
    void begin_stream();

    struct Context;
    std::unique_ptr<Context> context;
    std::vector<unsigned char> compressed;
    unsigned preset;
};

}  // namespace xz
}  // namespace IO
