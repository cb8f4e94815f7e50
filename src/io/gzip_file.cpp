/*
 * Reads or writes one gzip file through zlib, in calls of at most chunk bytes. The constructor
 * opens the file and, for reading, notes whether it has a gzip header; a file without one is
 * refused by the first read() that asks for data. The first end or error met while reading sets
 * finished, after which read() returns 0 and seekg() does nothing. Closing keeps the last file
 * offset so that it can still be asked for.
 */
#include "io/gzip_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "system/exception.h"

namespace IO {
namespace gzip {

namespace {

// zlib's default buffer is 8 KiB: this one makes 16 times fewer read(2) calls.
constexpr unsigned int io_buffer = 128 * 1024;

const char* mode_string(mode_t mode) {
    switch (mode) {
        case IO::read:
            return "r";
        case IO::append:
            return "a";
        // Any mode but read and append empties an existing file.
        default:
            return "w";
    }
}

}  // namespace

File::File(const std::string& path, mode_t mode, unsigned int chunk)
    : path(path), chunk(chunk), gzfile(nullptr), closed(false), finished(false), not_gzip(false) {
    errno = 0;
    gzfile = gzopen(path.c_str(), mode_string(mode));
    if (gzfile == nullptr) {
        const int error = errno;
        throw System::exception("IO::gzip::File::File()", "IO error",
                                "Cannot open [" + path + "] in " + mode_name(mode) + ", error " +
                                    std::to_string(error) + " (" + std::strerror(error) + ")");
    }
    if (mode == IO::read) {
        // Must come before gzdirect, which reads the start of the file and so allocates the
        // buffers; zlib refuses a new size after that.
        gzbuffer(gzfile, io_buffer);
        // zlib would pass data without a gzip header through unchanged; a
        // ".gz" file holding anything else (an empty file included) is damaged.
        not_gzip = gzdirect(gzfile) != 0;
    }
}

File::~File() {
    close();
}

unsigned int File::read(unsigned char* buffer, unsigned int length) {
    if (finished || closed) return 0;
    if (not_gzip && length > 0) {
        finished = true;
        throw System::exception("IO::gzip::File::read()", "IO error",
                                "Cannot read the amount of data requested. Read 0B out of " +
                                    std::to_string(length) + "B requested. Error gz: " + path +
                                    ": not in gzip format (" + std::to_string(Z_DATA_ERROR) + ")");
    }
    unsigned int got = 0;
    while (got < length) {
        // With length 300 and chunk 128 the calls ask for 128, 128 and 44 bytes.
        const unsigned int ask = std::min(length - got, chunk);
        const int n = gzread(gzfile, buffer + got, ask);
        if (n > 0) got += static_cast<unsigned int>(n);
        if (n == static_cast<int>(ask)) continue;

        // A short count is either the end of the data or an error, and gzerror tells which. An
        // error returns -1, which was not added to got.
        finished = true;
        int error = 0;
        const char* text = gzerror(gzfile, &error);
        // Only nothing at all with no error is the end of the data: zlib tells
        // a truncated member (Z_BUF_ERROR) and a bad checksum only here.
        if (got == 0 && error == Z_OK) return 0;
        // Data that ends cleanly inside a request also lands here, with code 0: with 10 bytes
        // left, a request for 16 throws, while one for 10 succeeds and the next returns 0.
        throw System::exception("IO::gzip::File::read()", "IO error",
                                "Cannot read the amount of data requested. Read " +
                                    std::to_string(got) + "B out of " + std::to_string(length) +
                                    "B requested. Error gz: " + text + " (" +
                                    std::to_string(error) + ")");
    }
    return length;
}

void File::write(const unsigned char* buffer, unsigned int length) {
    unsigned int done = 0;
    while (done < length) {
        const unsigned int give = std::min(length - done, chunk);
        // A closed file counts as a failed write, so the freed handle is never used; a length of 0
        // does not get this far and passes silently.
        const int n = closed ? 0 : gzwrite(gzfile, buffer + done, give);
        if (n <= 0) {
            int error = Z_STREAM_ERROR;
            const char* text = closed ? "file already closed" : gzerror(gzfile, &error);
            throw System::exception("IO::gzip::File::write()", "IO error",
                                    "Error during write [" + path + "] error " + text + " (" +
                                        std::to_string(error) + ")");
        }
        done += static_cast<unsigned int>(n);
    }
}

void File::seekg(unsigned int count) noexcept {
    if (finished || closed) return;
    // Counts decoded bytes from the current position, not bytes of the compressed file.
    gzseek(gzfile, static_cast<z_off_t>(count), SEEK_CUR);
}

bool File::close() noexcept {
    if (closed) return true;
    // Taken while the handle is still open: once closed is set, get_input_offset() returns this
    // stored value instead of asking zlib.
    closed_offset = get_input_offset();
    closed = true;
    return gzclose(gzfile) == Z_OK;
}

std::uint64_t File::get_input_offset() const noexcept {
    if (closed) return closed_offset;
    // The position in the compressed file, without input that zlib has buffered but not yet used.
    // An error gives -1, reported as 0.
    const z_off_t at = gzoffset(gzfile);
    return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

}  // namespace gzip
}  // namespace IO
