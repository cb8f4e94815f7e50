#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/back_end.h"
#include "io/resume_point.h"
#include "records/reader_settings.h"

namespace Index {

// What identifies the data an index describes: its size, its modification
// time to the nanosecond, and the CRC32 of its first and last 64 KiB (the
// whole file when smaller; the two overlap below 128 KiB).
struct Identity {
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::uint32_t mtime_nanoseconds = 0;
    std::uint32_t head_crc = 0;
    std::uint32_t tail_crc = 0;

    bool operator==(const Identity& other) const noexcept {
        return size == other.size && mtime_seconds == other.mtime_seconds &&
               mtime_nanoseconds == other.mtime_nanoseconds && head_crc == other.head_crc &&
               tail_crc == other.tail_crc;
    }
};

// A place a read may start at: where decoding resumes (a unit's start, or
// inside a gzip member or an lz4 frame: see IO::Resume_point, whose window
// is kept here compressed with zlib), and the first record that starts at or after its
// decoded offset, record `index` with its length field at `offset`.
// Inside an xz stream, `packed_window` lists only the stream's blocks after
// its checkpoint before (or its start): start_for() joins them.
struct Checkpoint {
    IO::Resume_point resume;  // its window empty
    std::string packed_window;
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
};

// The index of one record file: its identity, how it is stored, its totals
// and its checkpoints, in increasing order, none at the start.
struct Record_index {
    Identity identity;
    IO::Back_end back_end = IO::Back_end::plain;
    std::uint64_t spacing = 0;  // decoded bytes asked for between checkpoints
    std::uint64_t records = 0;
    std::uint64_t decoded_bytes = 0;
    std::vector<Checkpoint> checkpoints;
};

// Checkpoints every 8 MiB of decoded bytes: an access then decodes 4 MiB on
// average, and the index stays a few hundred bytes per GiB.
constexpr std::uint64_t default_spacing = std::uint64_t{8} << 20;

// Where the index of the file at `path` lives: "<path>.rdx".
std::string index_path(const std::string& path);

// The index as stored: "\x89RDX\r\n\x1a\n", a version (2), the back end,
// the identity, the spacing, the totals, the checkpoints (56 bytes each,
// then the resume point's state, then the packed window), all
// little-endian, then the CRC32 of everything before it.
std::string encode(const Record_index& index);

// An index decoded from its stored bytes, or the reason it cannot be used
// ("not an index", "written by another version", "damaged"). Nothing is
// allocated beyond what `bytes` hold.
struct Decoded {
    std::optional<Record_index> index;
    std::string problem;
};
Decoded decode(const std::string& bytes);

// The start place for a read whose first needed record is `record`: the
// last checkpoint at or before it, or nothing when reading from the start
// is as good (or its window does not unpack).
std::optional<Records::Start_place> start_for(const Record_index& index, std::uint64_t record);

// The index's gzip checkpoints as resume points, each window left
// compressed (see IO::Decoder::set_checkpoints()); none for other formats.
std::vector<IO::Resume_point> packed_points(const Record_index& index);

// A checkpoint's window as the index keeps it: zlib's compress2() at level
// 3 (9 packed the windows of the benchmark's gzip file 10 % smaller in
// three times the time, a tenth of the build's). Throws std::bad_alloc when zlib has no memory.
std::string pack_window(const std::string& window);

}  // namespace Index
