#pragma once

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "io/encoder.h"
#include "io/mode.h"

namespace IO {
namespace bzip2 {

// bzip2 streams written through libbz2's stdio interface (block size 9 unless
// told, work factor 30); in append mode after the old contents. Without records
// announced, the file is one stream. With records announced
// (begin_record()), a stream ends only where a record begins (see
// unit_mark::starts_unit()), and a unit mark (unit_mark::bzip2, an empty
// stream) precedes each stream. Failures are thrown as System::exception in
// the three-string form with the error class "IO error".
class Encoder : public IO::Encoder {
public:
    // About a block of level 9 (at most 900,000 bytes), so that a unit is
    // a block, as damage takes one, and the stream is the unit a reader holds.
    static constexpr std::size_t unit_input = 850000;
    static constexpr int default_level = 9;

    // The unit for blocks of `level` (1 to 9): as unit_input is for 9.
    static constexpr std::size_t unit_input_at(int level) noexcept {
        return unit_input * static_cast<std::size_t>(level) / 9;
    }

    // Throws the open error ("Cannot open [PATH] in <mode>, error <n>
    // (<text>)"). A stream begins at the first write (or at close()), where
    // libbz2's refusal is thrown as write() throws. `unit` (at least 1)
    // replaces unit_input, for tests; `level` (1 to 9, the block size in
    // 100 kB) replaces default_level.
    Encoder(const std::string& path, mode_t mode, std::size_t unit = unit_input,
            std::optional<int> level = std::nullopt);
    ~Encoder() override;

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses all `length` bytes or throws; once closed, refused as
    // libbz2 refuses a read handle (BZ_SEQUENCE_ERROR).
    void write(const unsigned char* buffer, std::size_t length) override;
    void begin_record(std::uint64_t size) override;
    // False when the stream could not be finished or the file not flushed.
    bool close() noexcept override;

private:
    void begin_stream();
    // Finishes the stream; false when libbz2 or the file failed.
    bool end_stream() noexcept;
    [[noreturn]] void fail(std::size_t length, int status);

    std::FILE* file;
    BZFILE* bzfile;
    std::size_t unit;
    int block_size;
    std::uint64_t held = 0;  // bytes in the stream
    bool failed = false;     // a stream could not be ended or the mark written
    bool closed = false;
};

}  // namespace bzip2
}  // namespace IO
