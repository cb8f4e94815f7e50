#include "writing/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "io/descriptor.h"

namespace Writing {

System_calls system_calls = {::fsync, ::close, ::flock, ::ftruncate};

int sync_file(int descriptor) noexcept {
    for (;;) {
        if (system_calls.fsync(descriptor) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int close_duplicate(int descriptor) noexcept {
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    // Linux releases the descriptor even when close fails: never retry it.
    return system_calls.close(copy) == 0 ? 0 : errno;
}

int sync_directory_of(const char* path) noexcept {
    try {
        const std::string file = path;
        const std::size_t slash = file.rfind('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : file.substr(0, slash);
        const IO::Descriptor opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened) return errno;
        const int error = sync_file(opened.get());
        return error == EINVAL ? 0 : error;
    } catch (...) {
        return ENOMEM;
    }
}

}  // namespace Writing
