#pragma once

#include <cstdint>
#include <string>

namespace IO {

// A stretch of stored bytes a decoder passed over while salvaging: damage,
// a failed check, data cut inside a unit, or bytes that are not the format.
struct Gap {
    std::uint64_t from = 0;  // the first stored byte passed over
    std::uint64_t to = 0;    // the stored byte decoding resumed at, or the end of the data
    std::string reason;      // what was wrong, for messages: "bad block CRC"
    // A record is known to begin where decoding resumed: a gzip member, or
    // a bzip2 or xz stream or an lz4 frame, since writers start these with
    // a record (an append adds one), or, in a marked file (see
    // unit_mark.h), the unit after a mark. zstd frames never count unless
    // marked: writers cut them anywhere.
    bool record_start = false;
    // Decoded bytes of units that failed their check (or ended before it)
    // within the gap: dropped, or, in salvage with unverified delivery,
    // delivered just before the gap.
    std::uint64_t unverified = 0;
};

}  // namespace IO
