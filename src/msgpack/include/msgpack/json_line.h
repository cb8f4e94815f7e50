#pragma once

#include <msgpack.h>

#include <string>

namespace Msgpack {

// Appends the JSON-like rendering of `root` to `line` (no newline): keys cut
// to their first byte ('?' for a key that is not a non-empty str or bin),
// strings copied unescaped, nil, floats, bin and ext printing nothing. Throws
// System::Msgpack::exception on nesting beyond ten containers; `line` is
// then as it was.
void append_json(const msgpack_object& root, std::string& line);

}  // namespace Msgpack
