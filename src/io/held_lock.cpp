#include "io/held_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/exception.h"
#include "io/interrupt_check.h"

namespace IO {

namespace {

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The flock(2) lock that the open file behind `descriptor` holds, as its
// fdinfo lists it: "lock:\t1: FLOCK  ADVISORY  WRITE 4711 fe:00:1234 0 EOF".
// The flock lines come before any other lock's, within the first page.
Held_lock lock_of(int descriptor, pid_t self) noexcept {
    char name[48];
    std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", descriptor);
    const int info = ::open(name, O_RDONLY | O_CLOEXEC);
    if (info < 0) return Held_lock::none;
    char text[4096];
    std::size_t length = 0;
    // Reads until the end, an error or a full buffer, retrying after a signal; one byte stays free
    // for the terminator.
    while (length < sizeof text - 1) {
        const ssize_t got = ::read(info, text + length, sizeof text - 1 - length);
        if (got > 0)
            length += static_cast<std::size_t>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(info);
    text[length] = '\0';
    Held_lock held = Held_lock::none;
    for (char* line = text; line != nullptr && *line != '\0';) {
        char* const end = std::strchr(line, '\n');
        // Cut here because white space in the sscanf format also matches a newline and could run
        // on into the next line.
        if (end != nullptr) *end = '\0';
        char kind[16];
        char access[16];
        long pid = 0;
        // Skipped fields are not counted, so 3 means kind, access and pid were all found; other
        // fdinfo lines fail at the word "lock:".
        if (std::sscanf(line, "lock: %*d: %15s %*15s %15s %ld", kind, access, &pid) == 3 &&
            std::strcmp(kind, "FLOCK") == 0) {
            if (std::strcmp(access, "WRITE") == 0) return Held_lock::exclusive;
            // A shared lock counts only if another process took it, as with a descriptor inherited
            // over fork: pid 4711 is ignored in process 4711 but reported in its child 4712. An
            // exclusive lock counts whoever took it.
            if (std::strcmp(access, "READ") == 0 && pid != self) held = Held_lock::shared;
        }
        line = end == nullptr ? nullptr : end + 1;
    }
    return held;
}

// Best effort: a note the user may miss costs nothing.
void put_note(const std::string& text) noexcept {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    static_cast<void>(written);
}

}  // namespace

Held_lock held_elsewhere(int descriptor) noexcept {
    struct stat locked;
    if (::fstat(descriptor, &locked) != 0) return Held_lock::none;
    DIR* const listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return Held_lock::none;
    const pid_t self = ::getpid();
    Held_lock held = Held_lock::none;
    while (const dirent* entry = ::readdir(listing)) {
        // Passes over "." and "..", which atoi would turn into descriptor 0.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int other = std::atoi(entry->d_name);
        struct stat status;
        // The listing has a descriptor of its own, which appears among the entries.
        if (other == descriptor || other == ::dirfd(listing) || ::fstat(other, &status) != 0 ||
            !same_file(status, locked))
            continue;
        const Held_lock found = lock_of(other, self);
        if (found == Held_lock::exclusive) {
            held = found;
            break;
        }
        if (found == Held_lock::shared) held = found;
    }
    ::closedir(listing);
    return held;
}

std::uint64_t snapshot_size(int descriptor, const std::string& name, struct stat& status) {
    if (::flock(descriptor, LOCK_SH | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return static_cast<std::uint64_t>(status.st_size);
        if (held_elsewhere(descriptor) != Held_lock::exclusive) {
            const bool terminal = ::isatty(STDERR_FILENO) == 1;
            if (terminal) put_note("Waiting for a writer of [" + name + "] to finish");
            int result = 0;
            while ((result = ::flock(descriptor, LOCK_SH)) != 0 && errno == EINTR &&
                   !is_interrupted()) {
            }
            const int error = errno;
            if (terminal) put_note("\r\033[K");
            if (result != 0 && error == EINTR)
                throw IO::exception("IO::File::File()", "IO error",
                                    file_open_error_text(name, IO::read, error), 1);
            if (result != 0) return static_cast<std::uint64_t>(status.st_size);
        }
    }
    struct stat now;
    if (::fstat(descriptor, &now) == 0) status = now;
    ::flock(descriptor, LOCK_UN);
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace IO
