#pragma once

#include <msgpack.h>

#include <string>

namespace test {

// The JSON-like line of `root` built position by position through the
// object iterator and its typed getters, the plain way: the oracle that the
// one-pass renderer must match byte for byte. Throws what the iterator throws.
std::string reference_json(const msgpack_object& root);

}  // namespace test
