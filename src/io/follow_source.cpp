#include "io/follow_source.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "io/exception.h"
#include "io/interrupt_check.h"
#include "system/fatal_signals.h"

namespace IO {

namespace {

// Without inotify the file is looked at this often; with it, once a second
// all the same, for what no event reports (a process that ended, a new
// file at the path).
constexpr long poll_nanoseconds = 250'000'000;
constexpr long watch_nanoseconds = 1'000'000'000;

constexpr std::uint32_t watched_events =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;

// Waits up to `nanoseconds` for `notes` (none when -1) with the fatal
// signals let in; true when an event came. An interrupt the host wants
// honoured (IO::is_interrupted) throws Read_failure(EINTR).
bool pause(int notes, long nanoseconds) {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    const sigset_t fatal = System::fatal_signal_set();
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&fatal, signal) == 1) sigdelset(&mask, signal);
    const timespec timeout{nanoseconds / 1'000'000'000, nanoseconds % 1'000'000'000};
    pollfd ready{notes, POLLIN, 0};
    const int got = ::ppoll(notes >= 0 ? &ready : nullptr, notes >= 0 ? 1 : 0, &timeout, &mask);
    if (got < 0) {
        if (errno == EINTR && is_interrupted()) throw Read_failure(EINTR);
        return false;
    }
    return got > 0;
}

}  // namespace

int open_followed(const std::string& path, const Follow& follow, bool reopening) {
    for (;;) {
        const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (opened >= 0) {
            // Non-blocking only for the opening: a FIFO then does not wait here.
            ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
            return opened;
        }
        if (!follow.retry) return -1;
        const int error = errno;
        if (reopening && follow.waiting) follow.waiting();
        pause(-1, watch_nanoseconds);
        errno = error;
    }
}

Follow_source::Follow_source(Descriptor descriptor, const std::string& path,
                             const std::string& name, Follow follow)
    : descriptor(std::move(descriptor)), path(path), name(name), follow(std::move(follow)) {
    // Standard input may stand past the start of its file.
    const off_t at = ::lseek(this->descriptor.get(), 0, SEEK_CUR);
    if (at > 0) start = static_cast<std::uint64_t>(at);
    watch();
}

Follow_source::~Follow_source() = default;

void Follow_source::watch() noexcept {
    if (!notes) notes.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notes) return;
    if (watched >= 0) ::inotify_rm_watch(notes.get(), watched);
    // The open file itself, not whatever the path names by now.
    const std::string open_file = "/proc/self/fd/" + std::to_string(descriptor.get());
    watched = ::inotify_add_watch(notes.get(), open_file.c_str(), watched_events);
    if (watched < 0) watched = ::inotify_add_watch(notes.get(), path.c_str(), watched_events);
    if (watched < 0) notes.reset();
}

std::size_t Follow_source::read(unsigned char* buffer, std::size_t max) {
    if (max == 0) return 0;
    for (;;) {
        const ssize_t got = ::read(descriptor.get(), buffer, max);
        if (got > 0) {
            offset += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (got < 0) {
            if (errno == EINTR && !is_interrupted()) continue;
            throw Read_failure(errno);
        }
        if (!at_end()) return 0;
    }
}

bool Follow_source::at_end() {
    if (peeking && offset > 0) return false;
    struct stat status;
    if (::fstat(descriptor.get(), &status) != 0) throw Read_failure(errno);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < start + offset) {
        pending_truncation = true;
        throw Follow_restart{true};
    }
    if (size > start + offset) return true;
    if (follow.by == Follow::By::name) {
        struct stat now;
        if (::stat(path.c_str(), &now) != 0 || now.st_ino != status.st_ino ||
            now.st_dev != status.st_dev) {
            pending_truncation = false;
            throw Follow_restart{false};
        }
    }
    // Once the writer is gone, what it wrote is all there: one more look.
    if (follow.pid > 0 && ::kill(follow.pid, 0) != 0 && errno == ESRCH)
        return ::fstat(descriptor.get(), &status) == 0 &&
               static_cast<std::uint64_t>(status.st_size) > start + offset;
    if (follow.waiting) follow.waiting();
    if (pause(notes.get(), notes ? watch_nanoseconds : poll_nanoseconds)) {
        // Events only wake the wait; what they say is read from the file.
        unsigned char events[4096];
        while (::read(notes.get(), events, sizeof events) > 0) {
        }
    }
    return true;
}

void Follow_source::restart() {
    offset = 0;
    start = 0;
    if (pending_truncation || follow.by == Follow::By::descriptor) {
        if (::lseek(descriptor.get(), 0, SEEK_SET) < 0) throw Read_failure(errno);
        return;
    }
    Descriptor opened(open_followed(path, follow, true));
    if (!opened)
        throw IO::exception("IO::File::File()", "IO error",
                            file_open_error_text(name, IO::read, errno), 1);
    descriptor = std::move(opened);
    watch();
}

}  // namespace IO
