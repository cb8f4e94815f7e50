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
};

}  // namespace IO
