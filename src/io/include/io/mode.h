#pragma once

#include <cstdint>

namespace IO {

// How a file is opened. Values outside the three are accepted by the file
// classes (they open as for writing) and are named "unknown" in messages.
enum mode_t : std::uint32_t { read = 0, write = 1, append = 2 };

// "read", "write", "append", or "unknown" for any other value.
const char* mode_name(mode_t mode) noexcept;

}  // namespace IO
