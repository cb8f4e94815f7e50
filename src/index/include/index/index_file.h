#pragma once

#include <optional>
#include <string>

#include "index/record_index.h"
#include "io/file.h"

namespace Index {

// The identity of the regular file at `path`, which must still be the file
// `snapshot` describes: its first snapshot.size bytes count. Throws
// IO::exception (is_error 1) when it cannot be opened or read, or was
// replaced since the snapshot.
Identity identify(const std::string& path, const IO::Snapshot& snapshot);

// The identity of the open file `descriptor` (named `path` in messages),
// its first `size` bytes counting. Throws as identify().
Identity identify_open(int descriptor, std::uint64_t size, const std::string& path);

// The index beside `path` when it describes exactly the first `size` bytes
// of the open file `descriptor`, stored as `back_end`; nothing otherwise,
// silently (a writer that holds the file's lock asks).
std::optional<Record_index> open_index(const std::string& path, IO::Back_end back_end,
                                       int descriptor, std::uint64_t size);

// The index beside `file`, opened from `path`, when it describes the data
// exactly as `file` reads it. `problem` is empty when there is no index at
// all (or `file` is no regular file named by a path) and otherwise says
// why one is not used: "changed since it was written", "damaged", "not an
// index", "written by another version", "made for another format",
// "cannot be read, error <n> (<text>)".
struct Lookup {
    std::optional<Record_index> index;
    std::string problem;
};
Lookup look_up(const std::string& path, const IO::File& file);

// The one line a run prints for an index it does not use, without the
// program's prefix: "index [<index>] does not match [<path>] (<problem>);
// reading without it".
std::string unused_text(const std::string& path, const std::string& problem);

// Writes `index` as the index of `path`, replacing any old one as one step
// (IO::Staged_file). Throws IO::exception when it cannot be written, and
// ("Cannot write [<index>]: it is a symbolic link") rather than write
// through a link.
void write_index(const std::string& path, const Record_index& index);

// Removes the index of `path`, if any; failures are ignored.
void remove_index(const std::string& path) noexcept;

}  // namespace Index
