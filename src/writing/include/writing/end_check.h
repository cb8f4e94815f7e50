#pragma once

#include <cstdint>
#include <string>

#include "io/back_end.h"

namespace IO {

// How the data of a record file ends.
struct End_check {
    bool clean;
    // Where the last complete record ends, in the data as stored (plain) or
    // as decompressed (the compressed formats): the size of the longest clean prefix.
    std::uint64_t records_end;
    // What is wrong after records_end; empty when clean.
    std::string problem;
};

// Checks that the first `size` bytes of the open file `descriptor` form a
// whole record file for `back_end`, reading them with pread(2) (the file
// offset does not move). Plain: the length fields walk exactly to `size`.
// gzip and bzip2: every member or stream decodes to its end without error,
// nothing but further members or streams follows the first, and the
// decompressed data walks exactly to its end. zstd, xz and lz4: the reader
// for the format reads every record to the end without error. An empty file is clean for
// every back end. Memory use is a few buffers, whatever the file's size.
// Throws IO::exception ("IO::check_end()", naming `path`) when reading
// fails, and std::bad_alloc when a decoder cannot get its memory.
End_check check_end(int descriptor, std::uint64_t size, Back_end back_end, const std::string& path);

}  // namespace IO
