#pragma once

#include <string>

#include "io/back_end.h"

namespace IO {

// A temporary file beside a target. Write the new contents to get_path()
// through an IO::File opened with get_back_end(), the target's: the
// temporary name says nothing of it. Then commit: the target changes only
// then, so a failed run never leaves it half-written. An uncommitted file is
// removed.
class Staged_file {
public:
    // Throws IO::exception when the temporary file cannot be made.
    explicit Staged_file(const std::string& target);
    ~Staged_file();

    Staged_file(const Staged_file&) = delete;
    Staged_file& operator=(const Staged_file&) = delete;

    const std::string& get_path() const noexcept { return path; }
    Back_end get_back_end() const noexcept { return back_end_for(target); }

    // Renames the staged file over the target, keeping an existing target's
    // permissions. Throws IO::exception on failure.
    void replace_target();

    // Adds the staged file's bytes after the target's (creating it if need
    // be); on failure the target is cut back to its old length and
    // IO::exception is thrown.
    void append_to_target();

private:
    std::string target;
    std::string path;
    bool committed;
};

}  // namespace IO
