#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/back_end.h"

// What reading a whole file delivered, and whether it ended cleanly.
struct Read_result {
    std::vector<unsigned char> bytes;  // of the requests served
    bool clean;
    unsigned last_request;  // the request that ended the reading
};

// Reads bytes in memory through IO::File with this back end, in requests of
// the given sizes, in turn, until the end of the data or an error. Exactly one
// of the two must happen, with a framed message for an error; anything else
// aborts.
Read_result read_all(const std::uint8_t* data, std::size_t size, IO::Back_end back_end,
                     const std::uint8_t* sizes, std::size_t count);

// Splits an input into request sizes (its first bytes, at most four) and the
// file's bytes, then checks that reading the file through the file layer
// agrees with what `decode` makes of the same bytes in one go: invalid data
// never ends cleanly; of valid data, what was delivered is a prefix of the
// decoded bytes, all of them at a clean end, and a failure comes only in the
// last request, where the data ran out. `decode` returns false when the data
// is not valid.
void check_against_one_shot(const std::uint8_t* data, std::size_t size, IO::Back_end back_end,
                            bool (*decode)(const std::uint8_t*, std::size_t,
                                           std::vector<unsigned char>&));
