#pragma once

#include "recdump/render_state.h"

// Writes the JSON-like line (Msgpack::append_json) of the first MessagePack
// value in the payload to std::cout and flushes it, reusing `state`. Throws
// System::Msgpack::exception ("Cannot unpack", nesting errors) and writes
// nothing for the record then; throws System::exception when standard output
// cannot be written.
void print_json(Render_state& state, const unsigned char* data, unsigned int length);
