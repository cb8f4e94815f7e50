#pragma once

#include <cstdint>
#include <string>

#include "io/mode.h"

namespace IO {

// The one way to open a file. The back end is chosen from the last three
// characters of the path (case-sensitive): "bz2" is bzip2, ".gz" is gzip,
// anything else, and every path of three characters or fewer, is plain.
//
// Every exception leaving this class is an IO::exception. End of data is not a
// return value: read() throws "File completed" with is_error 0 when no byte at
// all is left; every real failure carries is_error 1.
class File {
public:
    // Throws IO::exception (is_error 1) when the file cannot be opened; a back
    // end's own message is passed on unchanged.
    File(const std::string& path, mode_t mode);
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Delivers exactly `length` bytes or throws. Checks, in order: the mode
    // (read only), then closed, then a length of 0 (returns at once).
    // Bytes of a failing read may already stand in `buffer`.
    void read(unsigned char* buffer, unsigned int length);

    // Writes all `length` bytes or throws. Checks the mode (write or append),
    // then closed; a length of 0 writes nothing.
    void write(const unsigned char* buffer, unsigned int length);

    // Closes the file and destroys the back end; later calls do nothing.
    // Reports nothing: pending plain output that cannot be written is lost,
    // so a writer that must know calls write() for everything and then
    // close_checked().
    void close() noexcept;

    // Like close(), but throws IO::exception when the data written could not
    // be flushed to the file. The file is closed either way.
    void close_checked();

private:
    enum Kind : std::int32_t { plain = 0, bzip2 = 1, gzip = 2, none = 3 };

    bool release() noexcept;

    void* handle;  // owned; what it points to is told by `kind`
    std::int32_t kind;
    mode_t mode;
    bool closed;
    std::string path;
};

}  // namespace IO
