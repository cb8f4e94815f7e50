#pragma once

#include <cstddef>

// Writes `length` payload bytes as one line of uppercase hex digit pairs to
// stdout's buffered stdio stream; no flush. Throws System::exception when
// standard output cannot be written.
void print_hex(const unsigned char* data, unsigned int length);

// Encodes `length` bytes as 2 * `length` uppercase hex digits into `out`.
void encode_hex(const unsigned char* data, std::size_t length, char* out) noexcept;
