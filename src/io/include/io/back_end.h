#pragma once

#include <cstddef>
#include <string>

namespace IO {

// How a file's bytes are stored.
enum class Back_end { plain, gzip, bzip2 };

// The one rule that names a file's back end: the last three characters of a
// path longer than three, compared case-sensitively; "bz2" is bzip2, ".gz" is
// gzip, anything else (and every path of three characters or fewer) plain.
Back_end back_end_for(const std::string& path) noexcept;

// A compression format known by the magic bytes its streams begin with.
struct Compression {
    const char* name;    // "gzip"
    const char* suffix;  // of a file name, without the dot, as -F names it
};

// The compression (gzip, bzip2, zstd, xz, lz4) whose magic `bytes` begin
// with, or nullptr. With fewer bytes than a magic (at least 3), those there
// must match its start.
const Compression* detect_compression(const unsigned char* bytes, std::size_t size) noexcept;

}  // namespace IO
