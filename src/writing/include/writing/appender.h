#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "io/back_end.h"
#include "records/reader_settings.h"
#include "writing/end_check.h"
#include "writing/interrupt_cleanup.h"
#include "writing/locked_target.h"

namespace Writing {

// Adds data after a target's contents in place, as one step for other
// writers and for failures. The constructor locks the target (see
// Locked_target; a missing one is created), notes its size and checks that
// it ends cleanly; then write through an IO::File opened on get_path() in
// append mode with get_back_end(), close that file, and commit().
//
// Until commit() has synced the data, any failure cuts the file back to the
// size it had when the lock was taken (and removes it if this run created
// it): by the destructor, or on SIGINT, SIGTERM, SIGHUP and SIGXFSZ by
// Interrupt_cleanup. SIGKILL or a crash can leave a torn tail; the next
// Appender refuses it.
//
// A target that exists and is not a regular file (a FIFO, a device) is
// written in place: no check, no cut back.
class Appender {
public:
    // Throws IO::exception (with errno's text) when the target cannot be
    // opened, created or locked, and when it does not end cleanly, naming
    // what is wrong and where the last complete record ends. A file the
    // process may write but not read is appended to unchecked.
    //
    // `start`, when given, is asked under the lock, with the locked file's
    // descriptor and size, how the end check walks (see check_end()): from
    // a place an index of exactly these bytes vouches for instead of the
    // start, and building an index on the way.
    using Start_finder = std::function<End_walk(int descriptor, std::uint64_t size)>;
    explicit Appender(const std::string& target, const Start_finder& start = nullptr);
    ~Appender();

    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    // The file to append to: the target with its symbolic links followed.
    const std::string& get_path() const noexcept { return lock.get_file(); }
    IO::Back_end get_back_end() const noexcept { return back_end; }

    // Syncs the file and checks that it closes; on failure cuts it back and
    // throws IO::exception, whose text also tells when cutting back failed.
    // Releases the lock. From the commit on, the fatal signals do as `after` says.
    void commit(After_commit after = After_commit::signals_handled);

private:
    // Returns 0, or the errno of a failed cut.
    int cut_back() noexcept;

    std::string target;
    Locked_target lock;
    IO::Back_end back_end;
    off_t size;
    Interrupt_cleanup cleanup;
    bool remove_on_failure;
    bool done;
};

}  // namespace Writing
