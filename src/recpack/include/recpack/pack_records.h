#pragma once

#include <cstdint>

#include "io/file.h"
#include "records/record_format.h"
#include "recpack/input.h"

// Reads lines of hex digits (either case; one record per line, ended by '\n'
// or by the end of the input; an empty line is an empty record) from `in` and
// writes each as a record to `out`, one write per record up to 1 MiB. Each
// line is converted as it is read: memory is the largest record plus about
// 1.1 MiB. Returns the number of records written.
//
// Throws System::exception ("pack_records()", "Input error") naming the line:
// "Line <n> holds a character that is not a hex digit at column <c> (0x<XX>)"
// at the first such byte, "Line <n> has an odd number of hex digits" at its
// end, and "Line <n> holds more than <max_length> bytes" as soon as the line
// has more (max_length is the format's limit; tests lower it). Reading
// failures are Input's, writing failures IO::exception, and memory
// exhaustion std::bad_alloc.
unsigned long long pack_records(Input& in, IO::File& out,
                                std::uint64_t max_length = Records::max_length);
