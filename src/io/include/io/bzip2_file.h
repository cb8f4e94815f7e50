#pragma once

#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "io/mode.h"

namespace IO {
namespace bzip2 {

// One file of one or more bzip2 streams stored back to back, through libbz2's
// stdio interface. Reading delivers all streams as one sequence; writing makes
// one stream (block size 9, work factor 30), after the old contents in append
// mode. Failures are thrown as System::exception with the error class
// "IO error"; end of data is not a failure here: read() returns 0.
class File {
public:
    File(const std::string& path, mode_t mode);
    // Closes the file if it is still open.
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Returns `length` when all of it was delivered, 0 at the end of the data.
    // A stream boundary inside a request is invisible. Bytes after the last
    // stream are read as a further stream, so trailing garbage is an error.
    unsigned int read(unsigned char* buffer, unsigned int length);

    // Compresses all `length` bytes or throws. Refused by libbz2 on a file
    // opened for reading (BZ_SEQUENCE_ERROR).
    void write(const unsigned char* buffer, unsigned int length);

    // Skips `count` uncompressed bytes by reading them; a read failure ends
    // the skip silently.
    void seekg(unsigned int count) noexcept;

    // Closes once; later calls do nothing. Returns false when the stream could
    // not be finished or the file not flushed (pending output lost).
    bool close() noexcept;

    // Read mode: compressed bytes taken from the file so far (its stdio
    // position: up to 5000 bytes ahead of what libbz2 has decoded); once
    // closed, the position at closing.
    std::uint64_t get_input_offset() const noexcept;

private:
    [[noreturn]] void fail_read(const std::string& description);
    bool open_next_stream(int carried);
    std::uint64_t position() const noexcept;

    std::string path;
    std::FILE* file;
    BZFILE* bzfile;
    mode_t mode;
    bool closed;
    bool finished;
    std::uint64_t closed_offset = 0;
    unsigned char unused[BZ_MAX_UNUSED];
};

}  // namespace bzip2
}  // namespace IO
