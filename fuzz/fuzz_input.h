#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes a fuzz input to a file of this process with the given name ending,
// so that the file layer picks its back end from it; returns the path.
std::string write_input(const std::uint8_t* data, std::size_t size, const char* suffix);

// Reads the whole file through IO::File in requests of the given sizes, in
// turn, until the end of the data or an error. Exactly one of the two must
// happen; anything else aborts.
void read_all(const std::string& path, const std::uint8_t* sizes, std::size_t count);
