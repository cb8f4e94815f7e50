#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/byte_source.h"
#include "io/decoder.h"

// Splits an input into a request size and a read size (its first two
// bytes) and the file's bytes, reads the file through the decoder `make`
// returns, and checks it against what `decode` (the library alone, in one
// go) makes of the same bytes: valid data is delivered whole with a clean
// end; invalid data never ends cleanly, and what was delivered is a prefix of
// what the library put out before it failed. Anything else aborts.
void check_decoder(const std::uint8_t* data, std::size_t size,
                   std::unique_ptr<IO::Decoder> (*make)(IO::Byte_source&),
                   bool (*decode)(const std::uint8_t*, std::size_t, std::vector<unsigned char>&));
