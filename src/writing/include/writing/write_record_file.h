#pragma once

#include <functional>
#include <optional>
#include <string>

#include "io/file.h"
#include "io/mode.h"
#include "writing/appender.h"
#include "writing/interrupt_cleanup.h"

namespace Writing {

// Writes a record file at `path` as one step: `fill` writes the records to
// the IO::File it is given (stored the way `path`'s name says), and only
// when it returns does the file take them.
//
// IO::write replaces the file through a Writing::Staged_file, IO::append adds
// after its contents through a Writing::Appender; both serialise with other
// writers of the file through its lock, follow symbolic links, and write a
// FIFO or device in place. On any failure (an exception from `fill`
// included, which is passed on) the file keeps what it held, and the
// exception leaves as thrown. From the commit on, the fatal signals do as
// `after` says (see Writing::After_commit). `level` is the compression level of
// what this run writes (see IO::File), which level_range() must allow for
// the back end `path`'s name gives.
//
// What else a writer may do while the file is locked (the index beside it):
// `find_start` as Appender's end check takes it (append only), and
// `before_commit`, called with the path of the file written (the staged
// copy, or the file appended to) once it is whole and closed, before the
// commit; its failure fails the write.
struct Write_hooks {
    Appender::Start_finder find_start;
    std::function<void(const std::string& written)> before_commit;
};

void write_record_file(const std::string& path, IO::mode_t mode,
                       const std::function<void(IO::File&)>& fill,
                       After_commit after = After_commit::signals_handled,
                       std::optional<int> level = std::nullopt, const Write_hooks& hooks = {});

}  // namespace Writing
