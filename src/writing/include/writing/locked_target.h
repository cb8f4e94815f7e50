#pragma once

#include <sys/stat.h>

#include <string>

#include "io/descriptor.h"
#include "writing/target_path.h"

namespace Writing {

// The file a path names, open and locked with an exclusive flock(2), so that
// the cooperating writers of one file take turns. Symbolic links are
// followed. Waiting for the lock has no time limit, except for a lock this
// process holds through another open file (see IO::held_elsewhere): an
// exclusive one is taken as held here ("flock FILE recpack FILE"), an
// inherited shared one fails with EDEADLK. Once the lock is held,
// the path is checked to still name the locked file; when another writer has
// replaced or removed it meanwhile, the file now there is opened and locked
// instead, so a writer never works on a file that has left its name.
//
// Only regular files are locked and checked so; a FIFO or device (kind
// `other`) is opened for writing (a FIFO waits for its reader) and locked
// where the system allows it.
class Locked_target {
public:
    // With `create`, a missing file is created (mode 0666 less the umask)
    // and opened for reading and writing, or for writing alone when it may
    // not be read. Without it, a missing file is no error (is_missing()), and
    // a file that may be opened neither way is left unlocked (is_locked()
    // false) for a caller that replaces it without writing to it.
    // Throws IO::exception with `operation`, the path and errno's text when
    // the file cannot be opened, created or locked.
    Locked_target(const std::string& path, bool create, const char* operation);

    Target_kind get_kind() const noexcept { return kind; }
    bool is_missing() const noexcept { return kind == Target_kind::missing; }
    bool is_locked() const noexcept { return static_cast<bool>(descriptor); }
    // Whether the descriptor may be read (append mode checks the old data).
    bool is_readable() const noexcept { return readable; }
    // Whether this object created the file.
    bool was_created() const noexcept { return created; }

    // The file locked, with every symbolic link followed.
    const std::string& get_file() const noexcept { return file; }
    int get_descriptor() const noexcept { return descriptor.get(); }
    // The file's status once locked; unset for a missing file.
    const struct stat& get_status() const noexcept { return status; }

    // Gives up the lock and the descriptor.
    void release() noexcept { descriptor.reset(); }

private:
    bool open_regular(bool create, const char* operation);
    bool create_missing(const char* operation);

    std::string file;
    IO::Descriptor descriptor;
    Target_kind kind;
    struct stat status;
    bool readable;
    bool created;
};

}  // namespace Writing
