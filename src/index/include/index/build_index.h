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
// xz stream or block; a gzip member or deflate block; a bzip2 stream or block). With
// `earlier`, an index that holds for the start of these same bytes (data
// appended since), its checkpoints are kept and the walk starts at its last
// one. Throws what the reader throws for a damaged file, and IO::exception
// when `file` is no regular file named by a path or its identity cannot be
// read.
Record_index build_index(IO::File& file, const std::string& path, std::uint64_t spacing,
                         const Record_index* earlier = nullptr);

// Indexes the file at `path`: opens it as `format` says, decoding on
// `threads`, builds its index and writes it beside it (write_index()). A
// file that fails to read is left with no index at all (an old one is
// removed), and the failure goes on as the reader threw it; standard input
// is refused with IO::exception ("Cannot index standard input: an index
// describes a file").
void make_index(const std::string& path, IO::Back_end_choice format, unsigned threads,
                std::uint64_t spacing);

// A writer's index: the file at `written` (a staged copy of `target`, or
// `target` itself), read as `target`'s name says, gets its index written as
// `target`'s, extending `earlier` as build_index() does. On failure no
// index of `target` is left, and the failure goes on.
void index_written(const std::string& written, const std::string& target, unsigned threads,
                   std::uint64_t spacing, const Record_index* earlier);

}  // namespace Index
