#pragma once

#include <cstddef>
#include <string>

// What the first line of recpack's input looks like when it cannot be read
// as asked: "; the input looks like <what>: <what to do>", appended to line
// 1's message; empty when nothing is recognised.

// For hex input: `line` holds the line's first `size` bytes (all of it, or
// as much as one read brought).
std::string hex_input_hint(const unsigned char* line, std::size_t size);

// For JSON input (-J): `line` holds the first line's first `size` bytes (all
// of it, or as much as was read before it showed itself no JSON text).
std::string jsonl_input_hint(const char* line, std::size_t size);

// For JSON input (-J), any line that cannot be read: "; the input looks like
// JSON over several lines: ..." when the line is a lone '{' or '[' between
// blanks (the first line of `jq .`'s output), empty otherwise.
std::string several_lines_hint(const char* line, std::size_t size);
