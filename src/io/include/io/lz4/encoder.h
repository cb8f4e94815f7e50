#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/encoder.h"
#include "io/mode.h"
#include "io/output_file.h"

namespace IO {
namespace lz4 {

// Writes lz4 frames of independent blocks, each with its block checksum,
// and the frame's content checksum, so that a reader can check every block
// before using it. Without records announced, the file is one frame. With
// records announced (begin_record()), a frame ends only where a record
// begins (see unit_mark::starts_unit(), with 4 MiB units), and a unit mark
// (unit_mark::skippable) precedes each frame. IO::append adds frames after
// the old contents. Failures are thrown as System::exception in the
// three-string form with the error class "IO error", naming
// "IO::lz4::File::File()" or "IO::lz4::File::write()".
class Encoder : public IO::Encoder {
public:
    // Throws the open error: "Cannot open [<path>] in <mode>, error <errno>
    // (<text>)". A frame begins at the first write (or at close()).
    // `unit`, for tests, replaces the unit size and picks the smallest
    // block size liblz4 has (64 KiB, 256 KiB, 1 MiB, 4 MiB) that holds it.
    Encoder(const std::string& path, mode_t mode, std::size_t unit = 4u << 20);
    // Closes the file if it is still open.
    ~Encoder() override;

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses all `length` bytes or throws "Error during write [<path>]
    // error <text> (<code>)": errno's text and number for a failed write(2),
    // liblz4's error name and code for a failed compression, "file already
    // closed (-1)" after close() or a failure. 0 bytes write nothing.
    void write(const unsigned char* buffer, std::size_t length) override;
    void begin_record(std::uint64_t size) override;

    // Ends the frame and closes once; later calls do nothing. Returns false
    // when anything of the file could not be written.
    bool close() noexcept override;

private:
    void put(std::size_t size);
    void begin_frame();
    void end_frame();
    [[noreturn]] void fail(const std::string& text, long code);

    struct Context;
    std::unique_ptr<Context> context;
    Output_file file;
    std::vector<unsigned char> compressed;
    std::size_t unit;
    bool in_frame = false;
    std::uint64_t held = 0;  // bytes in the frame
    bool failed = false;
    bool closed = false;
};

}  // namespace lz4
}  // namespace IO
