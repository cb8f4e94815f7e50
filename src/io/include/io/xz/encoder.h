#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/encoder.h"
#include "io/mode.h"
#include "io/output_file.h"

namespace IO {
namespace xz {

// Writes an xz stream of blocks of at most block_input bytes of content
// each, every block with both sizes in its header and a CRC64, so that a
// reader can hold and check each block and decode blocks in parallel.
// IO::append adds a stream after the old contents. Failures are thrown as
// System::exception in the three-string form with the error class "IO
// error", naming "IO::xz::File::File()" or "IO::xz::File::write()".
class Encoder : public IO::Encoder {
public:
    static constexpr std::size_t block_input = 4u << 20;
    static constexpr unsigned preset = 6;

    // Throws the open error: "Cannot open [<path>] in <mode>, error <errno>
    // (<text>)"; an encoder liblzma cannot set up throws the write error.
    // `unit` (at least 1) replaces block_input, for tests.
    Encoder(const std::string& path, mode_t mode, std::size_t unit = block_input);
    // Closes the file if it is still open.
    ~Encoder() override;

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses all `length` bytes or throws "Error during write [<path>]
    // error <text> (<code>)": errno's text and number for a failed write(2),
    // liblzma's lzma_ret for a failed compression, "file already closed
    // (-1)" after close() or a failure. 0 bytes write nothing.
    void write(const unsigned char* buffer, std::size_t length) override;

    // Ends the stream and closes once; later calls do nothing. Returns false
    // when anything of the file could not be written.
    bool close() noexcept override;

private:
    // Runs liblzma over what it was given, writing full output buffers;
    // true once the stream ended (after `finish`).
    bool code(bool finish);
    [[noreturn]] void fail(const std::string& text, long code);

    struct Context;
    std::unique_ptr<Context> context;
    Output_file file;
    std::vector<unsigned char> compressed;
    bool failed = false;
    bool closed = false;
};

}  // namespace xz
}  // namespace IO
