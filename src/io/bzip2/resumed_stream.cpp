#include "io/bzip2/resumed_stream.h"

#include <utility>

#include "io/bzip2/format.h"

namespace IO {
namespace bzip2 {

namespace {

// Made-up blocks of growing size are tried until one ends at the bit offset
// wanted; their compressed lengths vary, so a few suffice.
constexpr std::size_t max_made_up = 260;

}  // namespace

Resumed_stream::Resumed_stream(int level, std::uint32_t combined, bool first_block,
                               std::uint64_t at, Decoder_memory& memory)
    : level(level), pending(block_chunk(level)) {
    const auto shift = static_cast<unsigned>(at % 8);
    if (first_block) {
        prefix = {'B', 'Z', 'h', static_cast<unsigned char>('0' + level)};
    } else {
        // The made-up block must end at the same bit offset within its byte
        // as the original block boundary, so that the file's bytes follow it
        // unshifted and libbz2 leaves unused exactly the bytes after the stream.
        error = BZ_CONFIG_ERROR;
        std::vector<unsigned char> stream;
        for (std::size_t size = 4; size < max_made_up && error != BZ_OK; ++size) {
            std::vector<unsigned char> data = bytes_with_crc(combined, size);
            stream.assign(size + 600, 0);
            auto length = static_cast<unsigned>(stream.size());
            // Level 1 makes the same small block with the least memory; the
            // header takes the stream's level.
            if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(stream.data()), &length,
                                         reinterpret_cast<char*>(data.data()),
                                         static_cast<unsigned>(size), 1, 0, 30) != BZ_OK)
                continue;
            // The stream ends with the end magic, the CRC and under 8 bits of padding.
            const std::uint64_t bits = std::uint64_t{length} * 8;
            for (std::uint64_t end = bits - magic_bits - crc_bits;
                 end + magic_bits + crc_bits + 8 > bits; --end) {
                if (read_bits(stream.data(), end, magic_bits) != end_magic ||
                    read_bits(stream.data(), end + magic_bits, crc_bits) != combined)
                    continue;
                if (end % 8 == shift) {
                    prefix.assign(stream.begin(),
                                  stream.begin() + static_cast<std::ptrdiff_t>(end / 8));
                    prefix[header_size - 1] = static_cast<unsigned char>('0' + level);
                    partial = shift == 0 ? 0 : stream[end / 8];
                    drop = size;
                    error = BZ_OK;
                }
                break;
            }
        }
        partial_mask = static_cast<unsigned char>(0xff00u >> shift);
    }
    if (error != BZ_OK) return;
    error = decoder.start(memory);
    if (error != BZ_OK) return;
    decoder.stream.next_in = reinterpret_cast<char*>(prefix.data());
    decoder.stream.avail_in = static_cast<unsigned>(prefix.size());
    run();
}

Resumed_stream::Status Resumed_stream::feed(unsigned char byte) {
    if (error != BZ_OK) return Status::failed;
    if (!first_fed) {
        byte = static_cast<unsigned char>((partial & partial_mask) | (byte & ~partial_mask));
        first_fed = true;
    }
    next = byte;
    decoder.stream.next_in = reinterpret_cast<char*>(&next);
    decoder.stream.avail_in = 1;
    return run();
}

Resumed_stream::Status Resumed_stream::run() {
    for (;;) {
        pending.prepare(decoder.stream);
        const int status = BZ2_bzDecompress(&decoder.stream);
        pending.commit(decoder.stream);
        if (status == BZ_STREAM_END) return Status::ended;
        if (status != BZ_OK) {
            error = status;
            return Status::failed;
        }
        // No room left: libbz2 may have more to write before it asks for input.
        if (decoder.stream.avail_out > 0) return Status::more;
    }
}

std::size_t Resumed_stream::ready() const noexcept {
    return pending.size();
}

Output Resumed_stream::take() {
    Output taken = std::move(pending);
    pending = Output(block_chunk(level));
    drop -= taken.skip(drop);
    return taken;
}

}  // namespace bzip2
}  // namespace IO
