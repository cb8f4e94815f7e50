#pragma once

#include <string>

// A temporary file beside a target, named so that it ends like the target
// (the file layer picks gzip or bzip2 from the end of the name). Write the
// new contents to get_path(), then commit: the target changes only then, so a
// failed run never leaves it half-written. An uncommitted file is removed.
class Staged_file {
public:
    // Throws System::exception when the temporary file cannot be made.
    explicit Staged_file(const std::string& target);
    ~Staged_file();

    Staged_file(const Staged_file&) = delete;
    Staged_file& operator=(const Staged_file&) = delete;

    const std::string& get_path() const noexcept { return path; }

    // Renames the staged file over the target, keeping an existing target's
    // permissions. Throws System::exception on failure.
    void replace_target();

    // Adds the staged file's bytes after the target's (creating it if need
    // be); on failure the target is cut back to its old length and
    // System::exception is thrown.
    void append_to_target();

private:
    std::string target;
    std::string path;
    bool committed;
};
