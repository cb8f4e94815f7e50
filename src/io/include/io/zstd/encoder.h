#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/encoder.h"
#include "io/mode.h"
#include "io/output_file.h"

namespace IO {
namespace zstd {

// Writes a zstd file as a sequence of frames, every frame with its content
// size and checksum, so that a reader can hold and check each frame and
// decode frames in parallel. Without records announced, frames hold at most
// frame_input bytes each. With records announced (begin_record()), a frame
// is cut only where a record begins (see unit_mark::starts_unit()), and a
// unit mark (unit_mark::skippable) precedes it; a frame holding a record
// larger than frame_input is compressed as it comes, its size pledged.
// IO::append adds frames after the old contents. Failures are thrown as
// System::exception in the three-string form with the error class "IO
// error", naming "IO::zstd::File::File()" or "IO::zstd::File::write()".
class Encoder : public IO::Encoder {
public:
    static constexpr std::size_t frame_input = 4u << 20;
    static constexpr int level = 3;

    // Throws the open error: "Cannot open [<path>] in <mode>, error <errno>
    // (<text>)".
    // `unit` (at least 1) replaces frame_input, for tests.
    Encoder(const std::string& path, mode_t mode, std::size_t unit = frame_input);
    // Closes the file if it is still open.
    ~Encoder() override;

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses all `length` bytes or throws "Error during write [<path>]
    // error <text> (<code>)": errno's text and number for a failed write(2),
    // libzstd's for a failed compression, "file already closed (-1)" after
    // close() or a failure. 0 bytes write nothing.
    void write(const unsigned char* buffer, std::size_t length) override;
    void begin_record(std::uint64_t size) override;

    // Writes the last frame (an empty one when nothing was written) and
    // closes once; later calls do nothing. Returns false when anything of the
    // file could not be written.
    bool close() noexcept override;

private:
    void write_frame();
    // Compresses `length` bytes of the frame whose size was pledged, ending
    // it with the last of them.
    void stream(const unsigned char* buffer, std::size_t length);
    void put(std::size_t size);
    [[noreturn]] void fail(const std::string& text, long code);

    struct Context;
    std::unique_ptr<Context> context;
    Output_file file;
    std::size_t unit;
    std::vector<unsigned char> pending;
    std::vector<unsigned char> compressed;
    bool wrote_frame = false;
    bool records = false;         // records are announced: cut only where one begins
    std::uint64_t streaming = 0;  // bytes still to come of a pledged frame
    bool failed = false;
    bool closed = false;
};

}  // namespace zstd
}  // namespace IO
