#pragma once

#include <cstdint>
#include <string>

#include "index/record_index.h"
#include "io/file.h"

namespace Index {

// Reads every record of `file` (opened from `path`, not read yet) with the
// strict record reader and returns its index: totals, and a checkpoint at
// the first resumable place at least `spacing` decoded bytes after the last
// one (any record of plain data; the start of a zstd or lz4 frame or of an
// xz stream; none yet for gzip and bzip2). Throws what the reader throws
// for a damaged file, and IO::exception when `file` is no regular file
// named by a path or its identity cannot be read.
Record_index build_index(IO::File& file, const std::string& path, std::uint64_t spacing);

}  // namespace Index
