#pragma once

#include <memory>
#include <string>
#include <utility>

#include "io/back_end.h"
#include "io/descriptor.h"
#include "writing/interrupt_cleanup.h"
#include "writing/locked_target.h"

namespace Writing {

// Replaces a target's contents as one step. Write the new contents to
// get_path() through an IO::File opened with get_back_end() (the target's:
// the temporary name says nothing of it), close that file, then commit().
//
// A regular or missing target (symbolic links followed) gets a temporary
// file, ".recpack-XXXXXX" (so it fits in NAME_MAX whatever the target's
// name), in the directory of the file the links name. commit() syncs it,
// waits for the target's lock (see Locked_target), gives it the target's
// mode and, where the process may, its owner and group, renames it over the
// target and syncs the directory. Until then the target is untouched; an
// uncommitted temporary file is removed, by the destructor or, on SIGINT,
// SIGTERM, SIGHUP and SIGXFSZ, by Interrupt_cleanup. The other names of a
// file with several hard links keep the old contents.
//
// A target that exists and is not a regular file (a FIFO, a device) is not
// staged: get_path() is the target itself, locked and open from the
// constructor on, and commit() has nothing left to do.
class Staged_file {
public:
    // Throws IO::exception (with errno's text) when the target cannot be
    // examined or opened, or the temporary file cannot be made.
    explicit Staged_file(const std::string& target);

    Staged_file(const Staged_file&) = delete;
    Staged_file& operator=(const Staged_file&) = delete;

    const std::string& get_path() const noexcept { return path; }
    IO::Back_end get_back_end() const noexcept { return IO::back_end_for(target); }

    // Throws IO::exception when syncing, locking, renaming or syncing the
    // directory fails; until the rename the target stays as it was and the
    // temporary file is removed. From the rename on, the fatal signals do as
    // `after` says.
    void commit(After_commit after = After_commit::signals_handled);

private:
    // A file name this object made: removed on destruction unless released.
    class Made_name {
    public:
        Made_name() noexcept = default;
        ~Made_name();
        Made_name(const Made_name&) = delete;
        Made_name& operator=(const Made_name&) = delete;

        void hold(std::string&& made) noexcept { name = std::move(made); }
        void release() noexcept { name.clear(); }
        const std::string& get() const noexcept { return name; }

    private:
        std::string name;
    };

    bool rename_over(const Locked_target& lock, After_commit after);

    std::string target;
    std::string path;
    IO::Descriptor staged;                  // the temporary file, locked
    Made_name made;                         // its name until renamed
    std::unique_ptr<Locked_target> direct;  // a FIFO or device, written in place
    // Declared last: disarmed before the temporary file goes.
    Interrupt_cleanup cleanup;
    unsigned int new_mode;  // of a file that did not exist
    bool committed;
};

}  // namespace Writing
