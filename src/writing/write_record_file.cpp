#include "writing/write_record_file.h"

#include "writing/appender.h"
#include "writing/staged_file.h"

namespace Writing {

namespace {

// Opens the file the target says, lets `fill` write it, and closes it,
// checking that everything reached the file.
template <class Target>
void fill_target(Target& target, IO::mode_t mode, const std::function<void(IO::File&)>& fill,
                 std::optional<int> level) {
    IO::File file(target.get_path(), mode, target.get_back_end(), level);
    fill(file);
    file.close_checked();
}

}  // namespace

void write_record_file(const std::string& path, IO::mode_t mode,
                       const std::function<void(IO::File&)>& fill, After_commit after,
                       std::optional<int> level, const Write_hooks& hooks) {
    if (mode == IO::append) {
        Appender target(path, hooks.find_start);
        fill_target(target, IO::append, fill, level);
        if (hooks.before_commit) hooks.before_commit(target.get_path());
        target.commit(after);
        return;
    }
    Staged_file staged(path);
    fill_target(staged, IO::write, fill, level);
    if (hooks.before_commit) hooks.before_commit(staged.get_path());
    staged.commit(after);
}

}  // namespace Writing
