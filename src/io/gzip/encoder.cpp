#include "io/gzip/encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/exception.h"
#include "io/unit_mark.h"
#include "system/exception.h"

namespace IO {
namespace gzip {

Encoder::Encoder(const std::string& path, mode_t mode, unsigned int chunk, std::size_t unit,
                 std::optional<int> level)
    : path(path), chunk(chunk), unit(std::max<std::size_t>(unit, 1)), gzfile(nullptr) {
    std::string how = mode == IO::append ? "a" : "w";
    if (level) how += static_cast<char>('0' + *level);
    errno = 0;
    gzfile = gzopen(path.c_str(), how.c_str());
    if (gzfile == nullptr) {
        const int error = errno;
        throw System::exception("IO::gzip::File::File()", "IO error",
                                open_error_text(path, mode, error));
    }
}

Encoder::~Encoder() {
    close();
}

void Encoder::fail() {
    int error = Z_STREAM_ERROR;
    const char* text = closed ? "file already closed" : gzerror(gzfile, &error);
    throw System::exception("IO::gzip::File::write()", "IO error",
                            write_error_text(path, text, error));
}

void Encoder::begin_record(std::uint64_t size) {
    if (closed) fail();
    if (!unit_mark::starts_unit(held, size, unit)) return;
    // The member ends; zlib begins the next one at the next write.
    if (gzflush(gzfile, Z_FINISH) != Z_OK) fail();
    held = 0;
}

void Encoder::write(const unsigned char* buffer, std::size_t length) {
    held += length;
    std::size_t done = 0;
    while (done < length) {
        const auto give = static_cast<unsigned int>(std::min<std::size_t>(length - done, chunk));
        const int n = closed ? 0 : gzwrite(gzfile, buffer + done, give);
        if (n <= 0) fail();
        done += static_cast<std::size_t>(n);
    }
}

bool Encoder::close() noexcept {
    if (closed) return true;
    // Set before the call because gzclose frees the handle even when it fails; a second close()
    // returns true without touching it.
    closed = true;
    return gzclose(gzfile) == Z_OK;
}

}  // namespace gzip
}  // namespace IO
