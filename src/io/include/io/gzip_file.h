#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "io/mode.h"

namespace IO {
namespace gzip {

// One gzip file through zlib's gz functions. Reading follows any number of
// gzip members as one stream. Failures are thrown as System::exception in the
// three-string form with the error class "IO error"; end of data is not a
// failure here: read() returns 0.
class File {
public:
    // zlib takes at most INT_MAX bytes a call: larger requests go to it in
    // pieces of this many bytes.
    static constexpr unsigned int default_chunk = 1u << 30;

    // Mode strings: read "r", append "a" (a new member after the old
    // contents), write and anything else "w". Throws the open error with
    // errno's number and text. `chunk` (1 to INT_MAX) is the most handed to
    // zlib in one call.
    File(const std::string& path, mode_t mode, unsigned int chunk = default_chunk);
    // Closes the file if it is still open.
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Returns `length` when all of it was delivered, 0 when the data had
    // ended cleanly before the first byte. Anything else (data ending inside
    // the request, a truncated or damaged file, data that is not gzip) throws
    // and leaves the object finished: every later read returns 0.
    unsigned int read(unsigned char* buffer, unsigned int length);

    // Compresses all `length` bytes or throws; 0 bytes write nothing.
    void write(const unsigned char* buffer, unsigned int length);

    // Moves `count` uncompressed bytes forward; reports nothing.
    void seekg(unsigned int count) noexcept;

    // Closes once; later calls do nothing. Returns false when zlib could not
    // finish the file (pending output lost).
    bool close() noexcept;

    // Read mode: compressed bytes consumed so far (zlib's gzoffset); once
    // closed, the count at closing.
    std::uint64_t get_input_offset() const noexcept;

private:
    std::string path;
    unsigned int chunk;
    gzFile gzfile;
    bool closed;
    bool finished;
    bool not_gzip;  // read mode only: the data has no gzip header
    std::uint64_t closed_offset = 0;
};

}  // namespace gzip
}  // namespace IO
