#pragma once

#include <cstdint>
#include <functional>

#include "io/byte_source.h"
#include "io/resume_point.h"

namespace IO {
namespace gzip {

// Walks the gzip members of `source` with zlib, stopping at each deflate
// block's end (Z_BLOCK), and hands `take` the places where a reading could
// resume: each member's start, and the start of a block inside a member
// with what resuming there needs (Resume_point::inside). Only places at
// least `spacing` decoded bytes after the last one taken are handed out,
// the first at `spacing` at the earliest. Stops quietly at damage or at
// bytes that are not a member: the reading that checks the data tells
// about them. Throws what the source throws.
//
// With `from` (inside a member), `source` begins at from.first_byte() and
// the walk resumes there as a reading would; offsets still count from the
// source's start, and decoded ones from `from`.
void find_resume_points(Byte_source& source, std::uint64_t spacing,
                        const std::function<void(Resume_point&&)>& take,
                        const Resume_point* from = nullptr);

}  // namespace gzip
}  // namespace IO
