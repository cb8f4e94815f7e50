#include "io/gzip/encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/exception.h"

namespace IO {
namespace gzip {

Encoder::Encoder(const std::string& path, mode_t mode, unsigned int chunk)
    : path(path), chunk(chunk), gzfile(nullptr) {
    errno = 0;
    gzfile = gzopen(path.c_str(), mode == IO::append ? "a" : "w");
    if (gzfile == nullptr) {
        const int error = errno;
        throw System::exception("IO::gzip::File::File()", "IO error",
                                "Cannot open [" + path + "] in " + mode_name(mode) + ", error " +
                                    std::to_string(error) + " (" + std::strerror(error) + ")");
    }
}

Encoder::~Encoder() {
    close();
}

void Encoder::write(const unsigned char* buffer, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const auto give = static_cast<unsigned int>(std::min<std::size_t>(length - done, chunk));
        const int n = closed ? 0 : gzwrite(gzfile, buffer + done, give);
        if (n <= 0) {
            int error = Z_STREAM_ERROR;
            const char* text = closed ? "file already closed" : gzerror(gzfile, &error);
            throw System::exception("IO::gzip::File::write()", "IO error",
                                    "Error during write [" + path + "] error " + text + " (" +
                                        std::to_string(error) + ")");
        }
        done += static_cast<std::size_t>(n);
    }
}

bool Encoder::close() noexcept {
    if (closed) return true;
    closed = true;
    return gzclose(gzfile) == Z_OK;
}

}  // namespace gzip
}  // namespace IO
