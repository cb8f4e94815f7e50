#pragma once

#include <string>

namespace IO {

// How a file's bytes are stored.
enum class Back_end { plain, gzip, bzip2 };

// The one rule that names a file's back end: the last three characters of a
// path longer than three, compared case-sensitively; "bz2" is bzip2, ".gz" is
// gzip, anything else (and every path of three characters or fewer) plain.
Back_end back_end_for(const std::string& path) noexcept;

}  // namespace IO
