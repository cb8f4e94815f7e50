/*
 * Gives the word for an open mode, or "unknown" for a value that is none of the three.
 */
#include "io/mode.h"

namespace IO {

const char* mode_name(mode_t mode) noexcept {
    switch (static_cast<std::uint32_t>(mode)) {
        case read:
            return "read";
        case write:
            return "write";
        case append:
            return "append";
        default:
            return "unknown";
    }
}

}  // namespace IO
