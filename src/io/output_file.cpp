#include "io/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io/exception.h"
#include "system/exception.h"

namespace IO {

Output_file::Output_file(const std::string& path, mode_t mode, const char* operation) : path(path) {
    const int how = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == IO::append ? O_APPEND : O_TRUNC);
    int opened;
    do opened = ::open(path.c_str(), how, 0666);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        const int error = errno;
        throw System::exception(operation, "IO error", open_error_text(path, mode, error));
    }
    descriptor.reset(opened);
}

int Output_file::write(const unsigned char* bytes, std::size_t size) noexcept {
    if (!descriptor) return EBADF;
    while (size > 0) {
        const ssize_t n = ::write(descriptor.get(), bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write(2) may take only part of the bytes; the loop goes on with the rest.
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int Output_file::close() noexcept {
    if (!descriptor) return 0;
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    return ::close(descriptor.release()) == 0 ? 0 : errno;
}

}  // namespace IO
