/*
 * Asks the system about a borrowed descriptor and reads from it, turning a failed check or read
 * into an exception that carries the cause; interrupted waits and reads start again.
 */
#include "recpack/input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/exception.h"

Input::Input(int descriptor, std::string name) : descriptor(descriptor), name(std::move(name)) {}

namespace {

System::exception read_error(const char* operation, const std::string& name, int error) {
    return System::exception(operation, "IO error",
                             "Cannot read " + name + ", error " + std::to_string(error) + " (" +
                                 std::strerror(error) + ")");
}

}  // namespace

void Input::check_readable() const {
    // The access mode is a field of values, so it is masked before the comparison: O_WRONLY |
    // O_APPEND still counts as write-only and gives EBADF, while O_RDWR passes. An O_PATH
    // descriptor answers F_GETFL but cannot be read.
    const int flags = ::fcntl(descriptor, F_GETFL);
    // What read(2) would answer, without reading (a terminal would wait).
    const int error = flags < 0                                                       ? errno
                      : (flags & O_PATH) == O_PATH || (flags & O_ACCMODE) == O_WRONLY ? EBADF
                                                                                      : 0;
    if (error != 0) throw read_error("Input::check_readable()", name, error);
}

void Input::wait_until_ready() const noexcept {
    pollfd watched{descriptor, POLLIN, 0};
    // A failing poll (not EINTR) leaves the wait to the first read.
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
}

bool Input::is_terminal() const noexcept {
    return ::isatty(descriptor) == 1;
}

std::size_t Input::read(char* buffer, std::size_t capacity) {
    for (;;) {
        // May bring fewer bytes than asked for. A `capacity` of 0 would return 0 and pass for the
        // end of the input, so callers must offer room for at least one byte.
        const ssize_t got = ::read(descriptor, buffer, capacity);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        throw read_error("Input::read()", name, errno);
    }
}
