#pragma once

#include <cstddef>
#include <string>

namespace Msgpack {

// Appends the JSON-like rendering of the first MessagePack value of the
// payload to `line` (no newline), straight from its bytes; whatever follows
// that value is ignored. Keys are cut to their first byte ('?' for a key that
// is not a non-empty str or bin), strings copied unescaped, nil, floats, bin
// and ext print nothing. The text is that of the position-by-position walk
// with Unpacker::Object_iterator over the unpacked value. Throws
// System::Msgpack::exception "Cannot unpack" where Unpacker::unpack() does,
// else "Reached max object nesting (... to ...)" when containers nest beyond
// ten, naming the first refused descent; `line` is then as it was.
void append_json(const unsigned char* data, std::size_t length, std::string& line);

}  // namespace Msgpack
