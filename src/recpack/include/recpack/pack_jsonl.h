#pragma once

#include <cstdint>

#include "io/file.h"
#include "records/record_format.h"
#include "recpack/input.h"

// Reads one JSON text per line from `in` (Msgpack::Jsonl_reader's mapping; a
// last line without a newline counts) and writes each as a record of its
// MessagePack value to `out`, many records to a write. Returns the number of
// records written.
//
// Throws System::Msgpack::exception naming the line and column for an empty
// line, invalid UTF-8 or JSON, or a value out of range; a line that shows
// itself no JSON text before its end (see Line_buffer::next()) is refused as
// those bytes arrive. Throws System::exception ("pack_jsonl()", "Input
// error") "Line <n> is longer than <max_length> bytes" as soon as a line has
// more, and "Line <n> packs to more than <max_length> bytes" for a larger
// value (max_length is the format's limit; tests lower it); ("pack_jsonl()",
// "IO error") "Cannot read standard input" for unreadable input;
// IO::exception when writing fails. The records before a failing line are
// written first.
unsigned long long pack_jsonl(Input& in, IO::File& out,
                              std::uint64_t max_length = Records::max_length);
