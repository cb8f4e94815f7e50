/*
 * Writes bytes unchanged through a buffer. write collects small pieces and flushes when the next
 * one does not fit. The helpers leave their error in errno, which write turns into an exception
 * and close into a false result.
 */
#include "io/plain_encoder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "io/exception.h"

namespace IO {

namespace {

// Writes all `size` bytes; false with errno set when write(2) fails.
bool write_all(int descriptor, const unsigned char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t done = ::write(descriptor, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

}  // namespace

Plain_encoder::Plain_encoder(Descriptor descriptor, const std::string& name)
    : descriptor(std::move(descriptor)), name(name), buffer(new unsigned char[buffer_size]) {}

Plain_encoder::~Plain_encoder() {
    close();
}

bool Plain_encoder::flush() noexcept {
    const bool ok = write_all(descriptor.get(), buffer.get(), used);
    // Emptied even after a failure, so close does not write the same bytes again. errno stays as
    // write_all set it.
    used = 0;
    return ok;
}

void Plain_encoder::write(const unsigned char* data, std::size_t length) {
    if (used + length > buffer_size) {
        bool ok = flush();
        // What fills the buffer by itself goes straight to the file.
        if (ok && length >= buffer_size) ok = write_all(descriptor.get(), data, length);
        if (!ok) {
            const int error = errno;
            throw IO::exception("IO::File::write()", "IO error",
                                "Cannot write " + std::to_string(length) + "B to [" + name +
                                    "], error " + std::to_string(error) + " (" +
                                    std::strerror(error) + ")",
                                1);
        }
        if (length >= buffer_size) return;
    }
    // The bytes fit: either there was room, or the buffer was just flushed and the length is below
    // buffer_size.
    std::memcpy(buffer.get() + used, data, length);
    used += length;
}

bool Plain_encoder::close() noexcept {
    if (!descriptor) return true;
    int error = flush() ? 0 : errno;
    // The first error wins, so a failed flush is not hidden by what close(2) returns. EINTR does
    // not count as a failure to close.
    if (::close(descriptor.release()) != 0 && error == 0 && errno != EINTR) error = errno;
    errno = error;
    return error == 0;
}

}  // namespace IO
