#pragma once

#include <memory>
#include <string>

#include "io/back_end.h"
#include "io/encoder.h"
#include "io/mode.h"

namespace IO {

// The encoder of a compressed `back_end` writing `path` in `mode` (write or
// append), null for Back_end::plain, which IO::File opens itself. Throws what
// the encoder's constructor throws.
std::unique_ptr<Encoder> make_encoder(Back_end back_end, const std::string& path, mode_t mode);

}  // namespace IO
