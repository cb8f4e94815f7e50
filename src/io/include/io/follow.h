#pragma once

#include <sys/types.h>

#include <functional>

namespace IO {

// How a reader follows a regular file that writers keep extending, as
// tail -f does: at the current end it waits for more instead of reporting
// the end. Writers' locks are never taken, so no writer waits for a
// follower. A pipe or a terminal is read as without following.
struct Follow {
    enum class By {
        descriptor,  // the file opened first, wherever it is moved
        name,        // the path: a file renamed or replaced is read to its end, then the new one
    };
    By by = By::descriptor;
    // A path that cannot be opened, at first or after a rotation, is tried
    // again each second instead of failing.
    bool retry = false;
    // When set (> 0): the data ends once that process has ended and the file
    // is read to its end.
    pid_t pid = 0;
    // Runs on the reading thread each time reading starts to wait, so that
    // what is complete can be written out. May throw: the reading then
    // fails with what it threw.
    std::function<void()> waiting;
};

// Thrown through a followed file's reading (and out of its decoder, which
// is spent) when the bytes read so far are no longer the file's: it shrank
// below them (truncated), or, following by name, the path now names
// another file. IO::File::restart() then reads the file from its start.
struct Follow_restart {
    bool truncated;
};

}  // namespace IO
