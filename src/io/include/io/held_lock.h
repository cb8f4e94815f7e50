#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace IO {

// A flock(2) lock on a file that this process already holds through another
// open file than the one at hand: inherited from the process that took it
// for this one ("flock FILE recdump FILE"), or taken by this process itself
// (an append still running while the same process reads the file). Waiting
// for the file's lock through the open file at hand would wait for itself.
enum class Held_lock {
    none,
    // Shared, and taken by another process: inherited. This process's own
    // shared locks are readers' momentary snapshots, let go without waiting
    // for anyone, and do not count.
    shared,
    exclusive,
};

// The strongest such lock on the file open at `descriptor`, found through
// /proc/self/fd and /proc/self/fdinfo without taking, converting or letting
// go of any lock; none where /proc cannot tell.
Held_lock held_elsewhere(int descriptor) noexcept;

// The size of a regular file once no writer is at work on it: writers hold an
// exclusive flock(2) while they append or replace, and never change the bytes
// below the size they found, so reading up to this size sees a consistent
// snapshot. The lock is released at once, so that a pipeline appending to the
// file it reads does not wait for itself. Without flock support, or under an
// exclusive lock this process holds itself (which waiting would never see
// go), the size as it stands. Throws IO::exception when an interrupt ends
// the wait (IO::is_interrupted): "Cannot open [<name>] in read mode, error 4
// (...)". `status` is the file's, refreshed once the wait is over.
std::uint64_t snapshot_size(int descriptor, const std::string& name, struct stat& status);

}  // namespace IO
