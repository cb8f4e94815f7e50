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

// Writes one lz4 frame of independent 4 MiB blocks, each with its block
// checksum, and the frame's content checksum, so that a reader can check
// every block before using it. IO::append adds a frame after the old
// contents. Failures are thrown as System::exception in the three-string
// form with the error class "IO error", naming "IO::lz4::File::File()" or
// "IO::lz4::File::write()".
class Encoder : public IO::Encoder {
public:
    // Throws the open error: "Cannot open [<path>] in <mode>, error <errno>
    // (<text>)"; a frame liblz4 cannot begin throws the write error.
    // `unit`, for tests, picks the smallest block size liblz4 has (64 KiB,
    // 256 KiB, 1 MiB, 4 MiB) that holds it.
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

    // Ends the frame and closes once; later calls do nothing. Returns false
    // when anything of the file could not be written.
    bool close() noexcept override;

private:
    void put(std::size_t size);
    [[noreturn]] void fail(const std::string& text, long code);

    struct Context;
    std::unique_ptr<Context> context;
    Output_file file;
    std::vector<unsigned char> compressed;
    bool failed = false;
    bool closed = false;
};

}  // namespace lz4
}  // namespace IO
