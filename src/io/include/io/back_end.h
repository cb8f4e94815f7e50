#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace IO {

// How a file's bytes are stored.
enum class Back_end { plain, gzip, bzip2, zstd, xz, lz4 };

// The one rule that names a file's back end: the last three characters of a
// path longer than three, compared case-sensitively; "bz2" is bzip2, ".gz"
// gzip, "zst" zstd (x.zst, x.tzst), ".xz" xz, "lz4" lz4, anything else (and
// every path of three characters or fewer) plain.
Back_end back_end_for(const std::string& path) noexcept;

// The back end whose magic the data starts with, plain for none. `bytes` are
// the first `size` bytes of the data: detection_length() of them decide
// every format, fewer only those whose magic fits. Skippable frames at the
// start (a magic zstd and lz4 share) are looked past as far as `bytes`
// reach; data that is nothing but skippable frames counts as zstd.
Back_end detect_back_end(const unsigned char* bytes, std::size_t size) noexcept;

// How many first bytes detect_back_end() needs to decide, as far as the
// first `size` show: 6, or 6 past the skippable frames at the start (the
// answer grows as more of their headers are seen).
std::uint64_t detection_length(const unsigned char* bytes, std::size_t size) noexcept;

// How a reader picks its back end when the caller names a format: the one
// given, or (detect) the one detect_back_end() finds in the first bytes.
struct Format {
    Back_end back_end;
    bool detect;
};

// The format a user's name means: "plain", "gz", "bz2", "zst", "xz", "lz4",
// or "auto" for detection; nothing for any other name.
std::optional<Format> format_named(const std::string& name) noexcept;

// The names format_named() knows, as messages list them.
extern const char* const format_names;

// A compression format known by the magic bytes its streams begin with.
struct Compression {
    const char* name;    // "gzip"
    const char* suffix;  // of a file name, without the dot, as -F names it
};

// The compression whose magic `bytes` begin with, as detect_back_end() finds
// it, or nullptr for plain data. An xz magic is taken from its first 4 bytes
// too, since a length field holds no more.
const Compression* detect_compression(const unsigned char* bytes, std::size_t size) noexcept;

}  // namespace IO
