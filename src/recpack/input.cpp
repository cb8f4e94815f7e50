#include "recpack/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/exception.h"

Input::Input(int descriptor, std::string name) : descriptor(descriptor), name(std::move(name)) {}

std::size_t Input::read(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, capacity);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        const int error = errno;
        throw System::exception("Input::read()", "IO error",
                                "Cannot read " + name + ", error " + std::to_string(error) + " (" +
                                    std::strerror(error) + ")");
    }
}
