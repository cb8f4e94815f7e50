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

// The format's own name: "plain", "gzip", "bzip2", "zstd", "xz", "lz4".
const char* back_end_name(Back_end back_end) noexcept;

// What -F and a file name's suffix call it: "plain", "gz", "bz2", "zst",
// "xz", "lz4".
const char* back_end_suffix(Back_end back_end) noexcept;

// How a reader picks its back end when the caller names a format: the one
// given, or (detect) the one detect_back_end() finds in the first bytes.
struct Back_end_choice {
    Back_end back_end;
    bool detect;
};

// The choice a user's name means: a back_end_suffix(), or "auto" for
// detection; nothing for any other name.
std::optional<Back_end_choice> back_end_named(const std::string& name) noexcept;

// The names back_end_named() knows, as messages list them.
extern const char* const back_end_names;

// The compression levels a back end's encoder takes, as its format's tool
// takes them: gzip and bzip2 1 to 9, xz 0 to 9, zstd 1 to 19, lz4 1 to 12;
// nothing for plain, which has none.
struct Level_range {
    int lowest;
    int highest;
};
std::optional<Level_range> level_range(Back_end back_end) noexcept;

// The compressed back end whose magic `bytes` begin with, as
// detect_back_end() finds it, or nothing for plain data. An xz magic is taken
// from its first 4 bytes too, since a length field holds no more.
std::optional<Back_end> detect_compressed(const unsigned char* bytes, std::size_t size) noexcept;

}  // namespace IO
