#pragma once

#include <string>

#include "recdump/render_state.h"

// Writes the JSON-like line (Msgpack::append_json) of the first MessagePack
// value in the payload to std::cout and flushes it, reusing `state`. Throws
// System::Msgpack::exception ("Cannot unpack", nesting errors) and writes
// nothing for the record then; throws System::exception when standard output
// cannot be written.
void print_json(Render_state& state, const unsigned char* data, unsigned int length);

// Ends `line` with a newline, puts it in std::cout's buffer and flushes it;
// throws Cli::output_error naming `operation` when it cannot.
void write_json_line(std::string& line, const char* operation);
