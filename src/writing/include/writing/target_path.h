#pragma once

#include <string>

namespace Writing {

// What a path to be written names.
enum class Target_kind {
    missing,  // nothing yet: writing creates `file`
    regular,  // a regular file at `file`
    other,    // a FIFO, a device or a socket: written where it is, never replaced
};

struct Target_path {
    std::string file;  // the path with every symbolic link followed
    Target_kind kind;
};

// Follows `path` through its symbolic links; a dangling link names the file
// it would create. A regular file that the kernel reaches but whose links do
// not read back as its path (a /proc/self/fd link to a deleted file) keeps
// the path as given and counts as `other`: it can only be written in place.
// Throws IO::exception, with `operation` and errno's text, for a
// directory (EISDIR), a loop of links (ELOOP) and a path that cannot be
// examined.
Target_path find_target(const std::string& path, const char* operation);

}  // namespace Writing
