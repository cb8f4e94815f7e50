#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "io/back_end.h"
#include "io/file.h"
#include "records/reader_settings.h"
#include "records/record_reader.h"

namespace Writing {

// How the data of a record file ends.
struct End_check {
    bool clean;
    // Where the last complete record ends, in the data as stored (plain) or
    // as decompressed (gzip, bzip2): the size of the longest clean prefix.
    std::uint64_t records_end;
    // What is wrong after records_end; empty when clean.
    std::string problem;
};

// Checks that the first `size` bytes of the open file `descriptor` form a
// whole record file for `back_end`, walking them with Records::Record_reader
// in strict mode through IO::File with pread(2) (the file offset does not
// move), bzip2 on every core. Plain: the length fields walk exactly to
// `size`, payloads passed over unread. Any compressed back end: the reader
// decodes to the end without error, passes over no bytes after its data,
// and the decompressed data walks exactly to its end. A damaged tail is
// named by the reader's own message; a tear in the records by where it is.
// Where compressed data stops inside a record, the decoded bytes are counted
// once more, as a decoder in salvage mode returns them, to tell a tear from
// damage. An empty file is clean for every back end. Memory use is the
// reader's: a compressed payload is decoded whole into one buffer. Throws
// IO::exception ("IO::check_end()", naming `path`) when reading fails,
// std::bad_alloc when the reader throws it, and System::exception ("Cannot
// allocate <n>B for a record payload") when no buffer can hold a
// compressed payload that the data holds whole.
//
// With `walk`: the walk starts at `walk->from` when given (a place an index
// of exactly these bytes vouches for), and `walk->records`, when given,
// walks the records to the end in place of next() and skip_payload() (an
// index built on the way).
struct End_walk {
    std::optional<Records::Start_place> from;
    std::function<void(IO::File&, Records::Record_reader&)> records;
};
End_check check_end(int descriptor, std::uint64_t size, IO::Back_end back_end,
                    const std::string& path, const End_walk* walk = nullptr);

}  // namespace Writing
