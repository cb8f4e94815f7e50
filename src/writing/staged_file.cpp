#include "writing/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "system_error.h"
#include "writing/system_calls.h"

namespace Writing {

namespace {

constexpr const char* made_here = "IO::Staged_file::Staged_file()";
constexpr const char* committing = "IO::Staged_file::commit()";

unsigned int default_mode() {
    const ::mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned int>(mask);
}

// Moves `from` to `to` unless `to` exists. Returns 0 or errno (EEXIST when
// it exists). A file system that has neither renameat2's RENAME_NOREPLACE
// nor hard links gets a plain rename.
int rename_no_replace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from, to) == 0) {
        ::unlink(from);
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    return ::rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

Staged_file::Staged_file(const std::string& target)
    : target(target), new_mode(default_mode()), committed(false) {
    const Target_path found = find_target(target, made_here);
    if (found.kind == Target_kind::other) {
        direct = std::make_unique<Locked_target>(target, false, made_here);
        path = direct->get_file();
        return;
    }
    const std::size_t slash = found.file.rfind('/');
    std::string name = slash == std::string::npos ? "" : found.file.substr(0, slash + 1);
    name += ".recpack-XXXXXX";
    {
        // Created and registered for removal as one step.
        const Interrupt_cleanup::Hold hold;
        staged.reset(::mkostemp(name.data(), O_CLOEXEC));
        if (!staged)
            throw system_error(made_here, "Cannot create a temporary file beside [" + target + "]",
                               errno);
        made.hold(std::move(name));
        cleanup.remove_file(made.get().c_str());
    }
    // From here on `made` removes the file whatever throws.
    path = made.get();
    // Nobody else knows the file yet, so this cannot wait; once renamed into
    // place it keeps other writers out until commit() is done.
    if (system_calls.flock(staged.get(), LOCK_EX | LOCK_NB) != 0)
        throw system_error(made_here, "Cannot lock [" + path + "]", errno);
}

Staged_file::Made_name::~Made_name() {
    if (!name.empty()) ::unlink(name.c_str());
}

void Staged_file::commit(After_commit after) {
    if (committed) return;
    if (direct) {
        Interrupt_cleanup::Hold hold;
        if (after == After_commit::signals_held) hold.keep();
        committed = true;
        direct.reset();
        return;
    }
    if (const int error = sync_file(staged.get()))
        throw system_error(committing, "Cannot sync [" + path + "]", error);
    if (const int error = close_duplicate(staged.get()))
        throw system_error(committing, "Cannot close [" + path + "]", error);
    for (;;) {
        const Locked_target lock(target, false, committing);
        if (rename_over(lock, after)) break;
    }
    if (const int error = sync_directory_of(path.c_str()))
        throw system_error(committing, "Cannot sync the directory of [" + target + "]", error);
    staged.reset();
}

// Renames the staged file over the locked target; false when a file
// appeared where none was (the caller locks that one and comes back).
bool Staged_file::rename_over(const Locked_target& lock, After_commit after) {
    const std::string& file = lock.get_file();
    unsigned int mode = new_mode;
    if (!lock.is_missing()) {
        const struct stat& old = lock.get_status();
        mode = old.st_mode & 07777u;
        // Owner and group where the process may set them; else the group
        // alone; else what the file got (mode bits still follow).
        if (::fchown(staged.get(), old.st_uid, old.st_gid) != 0) {
            const int group_only = ::fchown(staged.get(), static_cast<uid_t>(-1), old.st_gid);
            static_cast<void>(group_only);
        }
    }
    // After fchown: changing the owner clears set-user-ID and set-group-ID.
    if (::fchmod(staged.get(), static_cast<::mode_t>(mode)) != 0)
        throw system_error(committing, "Cannot set the mode of [" + path + "]", errno);

    Interrupt_cleanup::Hold hold;
    const int error = lock.is_missing() ? rename_no_replace(path.c_str(), file.c_str())
                                        : (::rename(path.c_str(), file.c_str()) == 0 ? 0 : errno);
    if (error == EEXIST && lock.is_missing()) return false;
    if (error != 0)
        throw system_error(committing, "Cannot rename [" + path + "] to [" + file + "]", error);
    if (after == After_commit::signals_held) hold.keep();
    cleanup.disarm();
    made.release();
    committed = true;
    path = file;
    return true;
}

}  // namespace Writing
