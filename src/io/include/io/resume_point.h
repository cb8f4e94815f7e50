#pragma once

#include <cstdint>

namespace IO {

// Where a reading may start instead of the data's start: the stored offset
// of a unit that depends on nothing before it (any offset of plain data),
// and the decoded offset its output begins at.
struct Resume_point {
    std::uint64_t stored = 0;
    std::uint64_t decoded = 0;
};

}  // namespace IO
