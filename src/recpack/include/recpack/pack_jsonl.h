#pragma once

#include <istream>

#include "io/file.h"

// Reads one JSON text per line from `in` (Msgpack::Jsonl_reader's mapping; a
// last line without a newline counts) and writes each as a record of its
// MessagePack value to `out`. Throws System::Msgpack::exception naming the
// line and column for an empty line, invalid UTF-8 or JSON, or a value out of
// range; System::exception for a value that packs to more than 4 GiB - 1
// bytes or unreadable input; IO::exception when writing fails. Returns the
// number of records written.
unsigned long long pack_jsonl(std::istream& in, IO::File& out);
