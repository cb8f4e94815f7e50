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
    // Decoding resumed where a new stream starts: a gzip member, a bzip2 or
    // xz stream, an lz4 frame. Writers start these with a record (an append
    // adds one), so records whose payloads cannot be checked may resume
    // there. zstd frames never count: writers cut them anywhere.
    bool stream_start = false;
};

}  // namespace IO
