#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "index/record_index.h"
#include "io/file.h"
#include "records/reader_settings.h"
#include "records/record_reader.h"

namespace Index {

// An index built by walking the records, in steps: a writer's check of a
// file's end walks its last records (walk(), from get_start()), and the
// records it then appends are walked from that end on (walk_appended()),
// so that the data is read once. The checkpoints are those build_index()
// gives.
class Builder {
public:
    // An index of data stored as `back_end` with checkpoints `spacing`
    // decoded bytes apart; with `earlier` (an index that holds for the start
    // of the same data), its checkpoints kept and the walk from its last one.
    Builder(IO::Back_end back_end, std::uint64_t spacing, const Record_index* earlier);
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Where the walk starts: nothing for the start of the data.
    const std::optional<Records::Start_place>& get_start() const noexcept;

    // Before the reader of walk() is made: `file` tells the builder where
    // its units start from the walk's start on (gzip finds the places
    // inside its members as it decodes, from the very start of the walk).
    void listen(IO::File& file) noexcept;

    // Walks `reader` over `file` to its end (its first `size` stored bytes),
    // the reader made with get_start() after listen(), before the first
    // read. Throws what the reader throws.
    void walk(IO::File& file, std::uint64_t size, Records::Record_reader& reader);

    // Opens `written`, read as `target`'s name says, on `threads`, and walks
    // it from the end of the walk before (from get_start() when none was),
    // as the data appended after it. Throws IO::exception when `written` is
    // no regular file, and what the reader throws.
    void walk_appended(const std::string& written, const std::string& target, unsigned threads);

    // The index of the data walked last (its identity that of `written`).
    Record_index finish();

private:
    struct State;
    std::unique_ptr<State> state;
};

// Reads every record of `file` (opened from `path`, not read yet) with the
// strict record reader and returns its index: totals, and a checkpoint at
// the first resumable place at least `spacing` decoded bytes after the last
// one (any record of plain data; the start of a zstd or lz4 frame or of an
// xz stream or block; a gzip member or deflate block; a bzip2 stream or
// block; an lz4 block inside a frame). With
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

// The same, the data before the appended records walked by `builder`
// (Builder::walk()) under the same lock.
void index_written(const std::string& written, const std::string& target, unsigned threads,
                   Builder& builder);

}  // namespace Index
