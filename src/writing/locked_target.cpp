#include "writing/locked_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "io/held_lock.h"
#include "system_error.h"

namespace Writing {

namespace {

int open_file(const std::string& file, int flags, ::mode_t mode = 0) {
    for (;;) {
        const int opened = ::open(file.c_str(), flags | O_CLOEXEC, mode);
        if (opened >= 0 || errno != EINTR) return opened;
    }
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns 0 or errno. A lock this process holds through another open file
// is never let go while it waits: an exclusive one (flock(1) took it for us)
// is ours to write under; under a shared one we could only wait for ever.
int lock(int descriptor) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EWOULDBLOCK) {
        const IO::Held_lock held = IO::held_elsewhere(descriptor);
        if (held == IO::Held_lock::exclusive) return 0;
        if (held == IO::Held_lock::shared) return EDEADLK;
    }
    while (::flock(descriptor, LOCK_EX) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

Locked_target::Locked_target(const std::string& path, bool create, const char* operation)
    : kind(Target_kind::missing), status(), readable(false), created(false) {
    for (;;) {
        Target_path target = find_target(path, operation);
        file = std::move(target.file);
        kind = target.kind;
        readable = false;
        created = false;
        if (kind == Target_kind::other) {
            descriptor.reset(open_file(file, O_WRONLY));
            if (!descriptor)
                throw system_error(operation, "Cannot open [" + file + "] for writing", errno);
            // A FIFO or a device may refuse the lock: it is taken where it can be.
            lock(descriptor.get());
            ::fstat(descriptor.get(), &status);
            return;
        }
        if (kind == Target_kind::missing) {
            if (!create) return;
            if (!create_missing(operation)) continue;
        } else if (!open_regular(create, operation)) {
            continue;
        }
        if (!descriptor) return;

        const int error = lock(descriptor.get());
        if (error != 0) {
            if (created) ::unlink(file.c_str());
            throw system_error(operation, "Cannot lock [" + file + "]", error);
        }
        if (::fstat(descriptor.get(), &status) != 0)
            throw system_error(operation, "Cannot examine [" + file + "]", errno);
        // The lock is good only if the path still names the file locked: a
        // writer that replaced or removed it meanwhile sends us to the new one.
        struct stat named;
        if (S_ISREG(status.st_mode) && ::stat(path.c_str(), &named) == 0 &&
            same_file(named, status)) {
            kind = Target_kind::regular;
            return;
        }
        descriptor.reset();
    }
}

// Opens the regular file; false when it vanished before it could be opened.
// O_NONBLOCK: should a FIFO have taken the file's place, opening it must not
// wait for a writer; the check after locking then sends us round again.
bool Locked_target::open_regular(bool create, const char* operation) {
    readable = true;
    descriptor.reset(open_file(file, (create ? O_RDWR : O_RDONLY) | O_NONBLOCK));
    if (!descriptor && errno == EACCES) {
        readable = false;
        descriptor.reset(open_file(file, O_WRONLY | O_NONBLOCK));
    }
    if (descriptor) return true;
    if (errno == ENOENT) return false;
    if (!create && errno == EACCES) return ::stat(file.c_str(), &status) == 0;
    throw system_error(operation, "Cannot open [" + file + "]" + (create ? " for appending" : ""),
                       errno);
}

// Creates the missing file; false when another process created it first.
bool Locked_target::create_missing(const char* operation) {
    descriptor.reset(open_file(file, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0666));
    if (!descriptor) {
        if (errno == EEXIST) return false;
        throw system_error(operation, "Cannot create [" + file + "]", errno);
    }
    created = true;
    readable = true;
    return true;
}

}  // namespace Writing
