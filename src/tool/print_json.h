#pragma once

#include <msgpack.h>

#include <string>

// Writes the JSON-like line of the first MessagePack value in the payload to
// std::cout and flushes it. Keys are cut to their first character, strings are
// copied unescaped, nil, floats, bin and ext print nothing. Throws
// System::Msgpack::exception ("Cannot unpack", nesting errors) and writes
// nothing for the record then; throws System::exception when standard output
// cannot be written.
void print_json(const unsigned char* data, unsigned int length);

// Appends the rendering of `root` to `line` (no newline). Throws
// System::Msgpack::exception on nesting beyond ten containers.
void append_json(const msgpack_object& root, std::string& line);
