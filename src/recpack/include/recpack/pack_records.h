#pragma once

#include <istream>

#include "io/file.h"

// Reads lines of hex digits (either case; one record per line, an empty line
// is an empty record) from `in` and writes each as a record to `out`.
// Throws System::exception naming the line number for a line that is not an
// even number of hex digits or encodes more than 4 GiB - 1 bytes, and
// IO::exception when writing fails. Returns the number of records written.
unsigned long long pack_records(std::istream& in, IO::File& out);
