#pragma once

#include <cstdint>
#include <string>

namespace IO {

// Where a reading may start instead of the data's start, and the decoded
// offset its output begins at. Either a unit that depends on nothing before
// it starts at `stored` (any offset of plain data; a zstd or lz4 frame, an
// xz stream, a gzip member), or (`inside`) decoding goes on inside a gzip
// member at a deflate block's start (or a bzip2 stream at a block's, below): the `bits` (0 to 7)
// high bits of the byte before `stored` come first, `window` holds the member's last 32 KiB decoded
// before it (fewer at its start), and `crc` and `member_size` are the CRC32 and size of what the
// member decoded before it, so that its check at its end still covers the whole member.
struct Resume_point {
    std::uint64_t stored = 0;
    std::uint64_t decoded = 0;
    bool inside = false;
    unsigned bits = 0;
    std::string window;
    std::uint32_t crc = 0;
    std::uint64_t member_size = 0;
    // Inside a bzip2 stream, at a block's magic: `crc` is the stream's
    // combined CRC of the blocks before it, `level` its header's level, and
    // the block begins `bits` bits before `stored` (0: at it).
    // Inside an xz stream, at a block's header: `level` is the stream's
    // check ID, `member_size` the stored bytes of the stream before the
    // block (its header and earlier blocks), and `window` lists those
    // blocks for the stream's index check (see IO::xz::add_block()).
    int level = 0;
    // Inside an lz4 frame, at a block's start: `member_size` is what the
    // frame decoded before it, `window` its last 64 KiB of them when its
    // blocks are linked (else empty), and `state` the frame's header, the
    // state of its content checksum and what a reading from its start holds
    // unchecked there, as the lz4 decoder writes them.
    std::string state;

    // The first stored byte a resumed reading needs.
    std::uint64_t first_byte() const noexcept { return stored - (inside && bits > 0 ? 1 : 0); }
};

}  // namespace IO
