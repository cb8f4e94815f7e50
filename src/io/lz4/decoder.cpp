#include "io/lz4/decoder.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace IO {
namespace lz4 {

namespace {

constexpr std::uint32_t frame_magic = 0x184D2204u;
constexpr std::uint32_t skippable_magic = 0x184D2A50u;  // to 0x184D2A5F
// liblz4 names its errors but exports their codes only for static linking;
// these two are from its table.
constexpr long frame_header_incomplete = 12;
constexpr long frame_type_unknown = 13;

std::uint32_t little_endian_32(const unsigned char* bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

struct Decoder::Context {
    LZ4F_dctx* stream = nullptr;
    ~Context() { LZ4F_freeDecompressionContext(stream); }
};

Decoder::Decoder(Byte_source& source)
    : Unit_decoder(source, "IO::lz4::File::read()", "lz4"), context(std::make_unique<Context>()) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context->stream, LZ4F_VERSION)))
        throw std::bad_alloc();
}

Decoder::~Decoder() = default;

bool Decoder::advance() {
    for (;;) {
        if (!in_frame) {
            if (!start_frame()) return false;
            continue;
        }
        if (!input.gather(4)) fail("unexpected end of file", frame_header_incomplete);
        const std::uint32_t word = little_endian_32(input.data());
        if (word == 0) {
            // The end mark, then the content checksum: liblz4 checks it and
            // the content size, and returns 0 for a finished frame.
            const std::size_t size = content_checksum ? 8 : 4;
            if (!input.gather(size)) fail("unexpected end of file", frame_header_incomplete);
            if (decode(size) != 0) fail(LZ4F_getErrorName(static_cast<std::size_t>(-1)), 1);
            in_frame = false;
            output.release();
            if (output.ready() > 0) return true;
            continue;
        }
        const std::size_t block = word & 0x7FFFFFFFu;
        // liblz4 refuses a block larger than the frame allows: hand it the
        // size field alone then.
        const std::size_t size = block > block_limit ? 4 : 4 + block + (block_checksums ? 4 : 0);
        if (!input.gather(size)) fail("unexpected end of file", frame_header_incomplete);
        decode(size);
        if (output.held() > hold_limit) {
            output.release();
            return true;
        }
    }
}

bool Decoder::start_frame() {
    if (!input.gather(4)) {
        if (input.size() > 0 || !started) fail("unexpected end of file", frame_header_incomplete);
        return false;
    }
    started = true;
    const std::uint32_t magic = little_endian_32(input.data());
    if ((magic & 0xFFFFFFF0u) == skippable_magic) {
        if (!input.gather(8)) fail("unexpected end of file", frame_header_incomplete);
        std::uint64_t skip = 8 + static_cast<std::uint64_t>(little_endian_32(input.data() + 4));
        while (skip > 0) {
            if (input.size() == 0 && !input.fill())
                fail("unexpected end of file", frame_header_incomplete);
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(input.size())));
            input.consume(n);
            skip -= n;
        }
        return true;
    }
    if (magic != frame_magic)
        fail(LZ4F_getErrorName(static_cast<std::size_t>(-frame_type_unknown)), frame_type_unknown);
    // FLG tells how long the header is: 7 bytes, more with a content size
    // (8) or a dictionary id (4).
    if (!input.gather(5)) fail("unexpected end of file", frame_header_incomplete);
    const unsigned char flags = input.data()[4];
    const std::size_t header = 7u + ((flags & 0x08) ? 8u : 0u) + ((flags & 0x01) ? 4u : 0u);
    if (!input.gather(header)) fail("unexpected end of file", frame_header_incomplete);
    LZ4F_frameInfo_t info{};
    std::size_t consumed = header;
    const std::size_t result = LZ4F_getFrameInfo(context->stream, &info, input.data(), &consumed);
    if (LZ4F_isError(result)) fail(LZ4F_getErrorName(result), -static_cast<long>(result));
    input.consume(consumed);
    block_checksums = info.blockChecksumFlag == LZ4F_blockChecksumEnabled;
    content_checksum = info.contentChecksumFlag == LZ4F_contentChecksumEnabled;
    switch (info.blockSizeID) {
        case LZ4F_max64KB:
            block_limit = 64u << 10;
            break;
        case LZ4F_max256KB:
            block_limit = 256u << 10;
            break;
        case LZ4F_max1MB:
            block_limit = 1u << 20;
            break;
        default:
            block_limit = 4u << 20;
            break;
    }
    in_frame = true;
    return true;
}

std::size_t Decoder::decode(std::size_t size) {
    // A whole block at once: liblz4 checks its checksum before any output
    // is kept, and the output has room for the largest block.
    const unsigned char* at = input.data();
    std::size_t left = size;
    for (;;) {
        std::size_t room = block_limit;
        std::size_t given = left;
        const std::size_t result =
            LZ4F_decompress(context->stream, output.space(room), &room, at, &given, nullptr);
        output.commit(room);
        at += given;
        left -= given;
        if (LZ4F_isError(result)) {
            input.consume(size - left);
            fail(LZ4F_getErrorName(result), -static_cast<long>(result));
        }
        if (left == 0 && room == 0) {
            input.consume(size);
            return result;
        }
    }
}

}  // namespace lz4
}  // namespace IO
