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

// Writes xz streams of blocks of at most block_input bytes of content
// each, every block with both sizes in its header and a CRC64, so that a
// reader can hold and check each block and decode blocks in parallel.
// Without records announced, the file is one stream. With records announced
// (begin_record()), a stream ends only where a record begins (see
// unit_mark::starts_unit(), with units of block_input bytes), and a unit
// mark (unit_mark::xz, an empty stream) precedes each stream. IO::append
// adds streams after the old contents. Failures are thrown as
// System::exception in the three-string form with the error class "IO
// error", naming "IO::xz::File::File()" or "IO::xz::File::write()".
class Encoder : public IO::Encoder {
public:
    static constexpr std::size_t block_input = 4u << 20;
    static constexpr unsigned preset = 6;

    // Throws the open error: "Cannot open [<path>] in <mode>, error <errno>
    // (<text>)". A stream begins at the first write (or at close()); an
    // encoder liblzma cannot set up then throws the write error.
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
    void begin_record(std::uint64_t size) override;

    // Ends the stream and closes once; later calls do nothing. Returns false
    // when anything of the file could not be written.
    bool close() noexcept override;

private:
    // Runs liblzma over what it was given, writing full output buffers;
    // true once the stream ended (after `finish`).
    bool code(bool finish);
    void begin_stream();
    [[noreturn]] void fail(const std::string& text, long code);

    struct Context;
    std::unique_ptr<Context> context;
    Output_file file;
    std::vector<unsigned char> compressed;
    std::size_t unit;
    bool in_stream = false;
    std::uint64_t held = 0;  // bytes in the stream
    bool failed = false;
    bool closed = false;
};

}  // namespace xz
}  // namespace IO
