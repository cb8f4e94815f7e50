#pragma once

#include "recdump/render_state.h"

// Writes the JSON text (Msgpack::Jsonl_writer) of the payload's MessagePack
// value and a newline to stdout's buffered stdio stream, reusing `state`;
// no flush. Throws
// System::Msgpack::exception and writes nothing for the record when the
// payload is not one complete value ("Cannot unpack", or the framed "Input
// error" naming the bytes left after the value) or its map keys nest too deep
// (Jsonl_writer::append); throws System::exception when standard output
// cannot be written.
void print_jsonl(Render_state& state, const unsigned char* data, unsigned int length);
