#pragma once

#include <cstdint>

#include "io/file.h"

// The two reads of one record, shared by every reader of record files so a
// damaged file fails with the same text everywhere.

// Reads the next record's length field into `length`. Returns false when the
// file ends cleanly, with no byte left where the field would begin; a partial
// field or a failing read throws IO::exception (is_error 1).
bool read_length(IO::File& file, std::uint32_t& length);

// Reads a payload whose length field is already in. Running out of data here
// is a truncated file, never a clean end: IO::exception (is_error 1)
// "Cannot read the amount of data requested. Read 0B out of <length>B
// requested" when no byte was left, the back end's text otherwise.
void read_payload(IO::File& file, unsigned char* buffer, std::uint32_t length);
