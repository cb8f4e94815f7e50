#pragma once

#include <memory>
#include <optional>
#include <string>

#include "io/back_end.h"
#include "io/encoder.h"
#include "io/mode.h"

namespace IO {

// The encoder of a compressed `back_end` writing `path` in `mode` (write or
// append) at compression `level` (the format's default without one), null
// for Back_end::plain, which IO::File opens itself. Throws what the
// encoder's constructor throws, and a "Logical error" for a level outside
// level_range() (any level for plain).
std::unique_ptr<Encoder> make_encoder(Back_end back_end, const std::string& path, mode_t mode,
                                      std::optional<int> level = std::nullopt);

}  // namespace IO
