#pragma once

#include <sys/types.h>

namespace Writing {

// The calls whose failures a real disk rarely gives (EIO from close, for
// one) but whose handling decides what a failed write leaves: the writing
// paths make them through this table, so that a test can replace them to
// inject those failures.
struct System_calls {
    int (*fsync)(int descriptor);
    int (*close)(int descriptor);
    int (*flock)(int descriptor, int operation);
    int (*ftruncate)(int descriptor, off_t size);
};

// The system's calls unless a test has replaced them.
extern System_calls system_calls;

// Flushes the file's data to its device. Returns 0, or the errno of the
// failure.
int sync_file(int descriptor) noexcept;

// Closes a duplicate of `descriptor`: the close reports a pending write-back
// error as closing the file would, while the descriptor, and any lock held
// through it, stays open. Returns 0, or the errno of the failure.
int close_duplicate(int descriptor) noexcept;

// Flushes the directory entry of `path` (the directory holding it), so that
// a rename or a creation survives a crash. A file system that cannot sync a
// directory (EINVAL) counts as done. Returns 0, or the errno of the failure.
int sync_directory_of(const char* path) noexcept;

}  // namespace Writing
