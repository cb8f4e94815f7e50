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

// Writes a zstd file as a sequence of frames of at most frame_input bytes
// of content each, every frame with its content size and checksum, so that
// a reader can hold and check each frame and decode frames in parallel.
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

    // Writes the last frame (an empty one when nothing was written) and
    // closes once; later calls do nothing. Returns false when anything of the
    // file could not be written.
    bool close() noexcept override;

private:
    void write_frame();
    [[noreturn]] void fail(const std::string& text, long code);

    struct Context;
    std::unique_ptr<Context> context;
    Output_file file;
    std::size_t unit;
    std::vector<unsigned char> pending;
    std::vector<unsigned char> compressed;
    bool wrote_frame = false;
    bool failed = false;
    bool closed = false;
};

}  // namespace zstd
}  // namespace IO
