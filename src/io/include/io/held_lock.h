#pragma once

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

}  // namespace IO
