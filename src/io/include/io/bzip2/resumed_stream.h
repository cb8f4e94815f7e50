#pragma once

#include <bzlib.h>

#include <cstdint>
#include <vector>

#include "io/bzip2/block.h"

namespace IO {
namespace bzip2 {

// The rest of a bzip2 stream, decoded by libbz2 alone from a block boundary
// on: the path for whatever a block decoded on its own cannot settle (a magic
// met by chance inside compressed data, damage, truncation).
//
// libbz2 first reads a stream header of the stream's level and, unless the
// boundary is the stream's first block, one made-up block whose CRC brings
// libbz2's combined CRC to the stream's value so far; its bytes are dropped.
// It then judges the rest, block CRCs and the combined CRC included, exactly
// as it would have within the whole stream. Input goes in one byte at a time:
// libbz2 asks for more only between blocks, so all output present when it
// asks has passed its block's CRC check.
class Resumed_stream {
public:
    enum class Status {
        more,    // give the next byte
        ended,   // the stream ended; its output has passed every check
        failed,  // libbz2 refused the data: code()
    };

    // `at` is the bit where the rest begins: right after the stream header
    // when `first_block`, else right after a block that passed its check,
    // with `combined` the stream's combined CRC up to there.
    // Throws std::bad_alloc.
    Resumed_stream(int level, std::uint32_t combined, bool first_block, std::uint64_t at,
                   Decoder_memory& memory);
    Resumed_stream(const Resumed_stream&) = delete;
    Resumed_stream& operator=(const Resumed_stream&) = delete;

    // The file's next byte, starting with the one that holds bit `at`.
    Status feed(unsigned char byte);
    // Bytes written since the last take(), made-up ones included; with
    // more or ended they have all passed their checks.
    std::size_t ready() const noexcept;
    // Those bytes, without the made-up block's.
    Output take();
    // libbz2's code when failed.
    int code() const noexcept { return error; }
    // When ended: how many of the bytes fed lie after the stream (0 or 1).
    unsigned unused() const noexcept { return decoder.stream.avail_in; }

private:
    Status run();

    int level;
    Output pending;
    std::size_t drop = 0;       // bytes of the made-up block still to drop
    unsigned char partial = 0;  // the prefix's bits in the first byte fed
    unsigned char partial_mask = 0;
    bool first_fed = false;
    std::vector<unsigned char> prefix;
    unsigned char next = 0;
    int error = BZ_OK;
    Decompressor decoder;  // last: ended first, while `pending` still exists
};

}  // namespace bzip2
}  // namespace IO
