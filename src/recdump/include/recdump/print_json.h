#pragma once

#include <string>

#include "recdump/render_state.h"

// Writes the JSON-like line (Msgpack::append_json) of the first MessagePack
// value in the payload to standard output at once, reusing `state`. Throws
// System::Msgpack::exception ("Cannot unpack", nesting errors) and writes
// nothing for the record then; throws System::exception when standard output
// cannot be written.
void print_json(Render_state& state, const unsigned char* data, unsigned int length);

// Ends `line` with a newline and writes it to standard output with write(2):
// the format flushes every line, and no stream in between needs to. Throws
// Cli::output_error(operation, errno) when it cannot be written.
void put_json_line(std::string& line, const char* operation);
