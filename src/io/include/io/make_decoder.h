#pragma once

#include <memory>
#include <string>

#include "io/back_end.h"
#include "io/byte_source.h"
#include "io/decoder.h"

namespace IO {

// The decoder of `back_end` reading `source`, which must outlive it. `name`
// names the data in the messages of the back ends that quote it (gzip).
std::unique_ptr<Decoder> make_decoder(Back_end back_end, Byte_source& source,
                                      const std::string& name);

}  // namespace IO
