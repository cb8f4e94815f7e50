#pragma once

#include "cli/progress.h"
#include "io/file.h"

// Prints every record of `file` as one line on standard output: uppercase hex,
// or with `json` the JSON-like rendering of its MessagePack payload. Returns
// when the file ends cleanly, right after a complete record. Every failure
// propagates as an exception: IO::exception (is_error 1) for a damaged or
// truncated file, System::Msgpack::exception for a payload that cannot be
// rendered, System::exception for a payload that cannot be allocated or
// output that cannot be written. Lines of earlier records stay written.
// Each record printed is counted on `progress` when one is given.
void dump_records(IO::File& file, bool json, Cli::Progress* progress = nullptr);

// Flushes standard output; throws System::exception when that fails.
void finish_output();
