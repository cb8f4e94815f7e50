#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace IO {
namespace bzip2 {

// A stretch of a compressed file from one place where a bzip2 magic occurs
// to the next. Consecutive segments meet without gap or overlap (in bits), so
// together they are the whole file. A magic can also occur by chance inside
// compressed data: a segment is a candidate, which only decoding confirms.
struct Segment {
    // What begins the segment: the block magic, the end-of-stream magic, or
    // neither (the start of the file, or a cut in a stretch without magic).
    enum class Kind { block, end, other };

    Kind kind = Kind::other;
    std::uint64_t start = 0;  // first bit
    std::uint64_t end = 0;    // the bit after the last
    // The file's bytes from start / 8 up to (end + 7) / 8; bits outside the
    // segment in the first and last byte are its neighbours'.
    std::vector<unsigned char> bytes;
    int level = 0;          // block: the level of the stream header seen last, 0 for none
    bool at_magic = false;  // a magic begins at `end`
    bool last = false;      // the data ends at `end`
    int read_error = 0;     // with `last`: the errno that stopped reading, else 0

    std::uint64_t first_byte() const noexcept { return start / 8; }
    std::uint64_t end_byte() const noexcept { return (end + 7) / 8; }
};

// Cuts a byte stream into segments at every block and end-of-stream magic,
// at any bit offset, and hands them out in file order as soon as each one's
// end is known. A stretch without magic is cut every max_segment_bits so
// that no segment grows without bound.
class Splitter {
public:
    using Emit = std::function<void(Segment&&)>;

    // Larger than any block bzip2 writes (a level 9 block of random bytes
    // compresses to about 904 KB).
    static constexpr std::uint64_t max_segment_bits = std::uint64_t{16} << 20;

    explicit Splitter(Emit emit);

    // The level of the stream the data begins inside, when it begins at a
    // block rather than a stream header. Before the first feed().
    void set_level(int start_level) noexcept { level = start_level; }

    // The next bytes of the file.
    void feed(const unsigned char* data, std::size_t size);
    // The segment still open, as far as it has been fed: a copy that says
    // neither at_magic nor last.
    Segment peek() const;
    // The data has ended (read_error 0) or reading failed with that errno:
    // hands out the last segment.
    void finish(int read_error);

private:
    void find_magics(std::uint64_t byte);
    void cut(std::uint64_t at, Segment::Kind next, bool at_magic);
    Segment take(std::uint64_t end) const;

    Emit emit;
    std::vector<unsigned char> pending;  // the file from byte pending_start on
    std::uint64_t pending_start = 0;
    std::uint64_t total = 0;   // bytes fed
    std::uint64_t window = 0;  // the last 8 bytes fed, the newest lowest
    std::uint64_t open_start = 0;
    Segment::Kind open_kind = Segment::Kind::other;
    int open_level = 0;
    int level = 0;
    std::uint64_t header_at = 0;  // where a stream header may begin
};

}  // namespace bzip2
}  // namespace IO
