#pragma once

#include <bzlib.h>

#include <cstdio>
#include <string>

#include "io/encoder.h"
#include "io/mode.h"

namespace IO {
namespace bzip2 {

// One bzip2 stream written through libbz2's stdio interface (block size 9,
// work factor 30); in append mode after the old contents. Failures are
// thrown as System::exception in the three-string form with the error class
// "IO error".
class Encoder : public IO::Encoder {
public:
    // Throws the open error ("Cannot open [PATH] in <mode>, error <n>
    // (<text>)") or libbz2's refusal.
    Encoder(const std::string& path, mode_t mode);
    ~Encoder() override;

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses all `length` bytes or throws; once closed, refused as
    // libbz2 refuses a read handle (BZ_SEQUENCE_ERROR).
    void write(const unsigned char* buffer, std::size_t length) override;
    // False when the stream could not be finished or the file not flushed.
    bool close() noexcept override;

private:
    std::FILE* file;
    BZFILE* bzfile;
    bool closed = false;
};

}  // namespace bzip2
}  // namespace IO
