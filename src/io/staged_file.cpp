/*
 * Prepares a file under a temporary name beside its target, which is not touched until the content
 * is ready. The constructor creates the empty file at `path`; once that is filled, replace_target
 * renames it over the target or append_to_target copies it to the target's end. Either one sets
 * `committed` on success; without that the destructor removes the temporary file.
 */
#include "io/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/exception.h"

namespace {

[[noreturn]] void fail(const char* operation, const std::string& what, int error) {
    throw IO::exception(
        operation, "IO error",
        what + ", error " + std::to_string(error) + " (" + std::strerror(error) + ")", 1);
}

mode_t default_mode() {
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Closes a descriptor on every path out of a scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

namespace IO {

Staged_file::Staged_file(const std::string& target) : target(target), committed(false) {
    // The name is short whatever the target's, so it fits in NAME_MAX.
    const std::size_t slash = target.rfind('/');
    // rename(2) works only within one file system, hence the target's own directory: "out/a.bin"
    // gives "out/", and a bare name gives an empty prefix.
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::vector<char> name(dir.begin(), dir.end());
    const std::string pattern = ".recpack-XXXXXX";
    name.insert(name.end(), pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp writes the chosen name over the X's, so it needs a writable array ending in a null.
    const Descriptor made{mkstemp(name.data())};
    if (made.fd < 0)
        fail("IO::Staged_file::Staged_file()",
             "Cannot create a temporary file beside [" + target + "]", errno);
    path = name.data();
    struct stat old;
    // mkstemp makes the file private to its owner, so it is given the mode of the existing target,
    // or that of a newly created file.
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : default_mode();
    if (fchmod(made.fd, mode) != 0) {
        // A constructor that throws skips the destructor, so the file is removed here, with errno
        // saved before that call.
        const int error = errno;
        std::remove(path.c_str());
        fail("IO::Staged_file::Staged_file()", "Cannot set the mode of [" + path + "]", error);
    }
}

Staged_file::~Staged_file() {
    if (!committed) std::remove(path.c_str());
}

void Staged_file::replace_target() {
    if (std::rename(path.c_str(), target.c_str()) != 0)
        fail("IO::Staged_file::replace_target()",
             "Cannot rename [" + path + "] to [" + target + "]", errno);
    committed = true;
}

void Staged_file::append_to_target() {
    const Descriptor in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) fail("IO::Staged_file::append_to_target()", "Cannot open [" + path + "]", errno);
    const Descriptor out{::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)};
    if (out.fd < 0)
        fail("IO::Staged_file::append_to_target()", "Cannot open [" + target + "] in append mode",
             errno);
    struct stat old;
    // The size before the first write is what a failure cuts the target back to.
    if (fstat(out.fd, &old) != 0)
        fail("IO::Staged_file::append_to_target()", "Cannot stat [" + target + "]", errno);

    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        for (ssize_t done = 0; got > 0 && done < got;) {
            const ssize_t put =
                ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(got - done));
            // A failed write becomes -1 like a failed read, so one branch below handles both.
            if (put <= 0)
                got = -1;
            else
                done += put;
        }
        if (got == 0) break;
        if (got < 0) {
            const int error = errno;
            // Leave the old contents exactly as they were.
            if (ftruncate(out.fd, old.st_size) != 0) {
                // Nothing more to do: the message below already names the failure.
            }
            fail("IO::Staged_file::append_to_target()", "Cannot append to [" + target + "]", error);
        }
    }
    committed = true;
    std::remove(path.c_str());
}

}  // namespace IO
