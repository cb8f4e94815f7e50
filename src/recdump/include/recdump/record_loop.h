#pragma once

#include "cli/progress.h"
#include "io/file.h"

// How a record's line shows its payload: uppercase hex, the JSON-like
// rendering of its MessagePack value, or that value as JSON text.
enum class Line_format { hex, json, jsonl };

// Prints every record of `file` as one line on standard output in `format`.
// Returns when the file ends cleanly, right after a complete record. Every failure
// propagates as an exception: IO::exception (is_error 1) for a damaged or
// truncated file, System::Msgpack::exception for a payload that cannot be
// rendered, System::exception for a payload that cannot be allocated or
// output that cannot be written. Lines of earlier records stay written.
// Each record printed is counted on `progress` when one is given. The
// failures' texts end with the record's place (see Record_reader::where()),
// naming the file with `naming`.
void dump_records(IO::File& file, Line_format format, Cli::Progress* progress = nullptr,
                  bool naming = false);

// Flushes standard output; throws System::exception when that fails.
void finish_output();
