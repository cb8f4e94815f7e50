#pragma once

#include "io/file.h"
#include "recpack/input.h"

// Reads one JSON text per line from `in` (Msgpack::Jsonl_reader's mapping; a
// last line without a newline counts) and writes each as a record of its
// MessagePack value to `out`, many records to a write. Throws
// System::Msgpack::exception naming the line and column for an empty line,
// invalid UTF-8 or JSON, or a value out of range; System::exception for a
// value that packs to more than 4 GiB - 1 bytes or unreadable input;
// IO::exception when writing fails. The records before a failing line are
// written first. Returns the number of records written.
unsigned long long pack_jsonl(Input& in, IO::File& out);
