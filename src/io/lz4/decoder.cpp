#include "io/lz4/decoder.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "io/lz4/format.h"
#include "io/unit_mark.h"

namespace IO {
namespace lz4 {

namespace {

// liblz4 names its errors but exports their codes only for static linking;
// these two are from its table.
constexpr long frame_header_incomplete = 12;
constexpr long frame_type_unknown = 13;

}  // namespace

struct Decoder::Context {
    LZ4F_dctx* stream = nullptr;
    ~Context() { LZ4F_freeDecompressionContext(stream); }
};

Decoder::Decoder(Byte_source& source)
    : Unit_decoder(source, "IO::lz4::File::read()", "lz4",
                   "bytes after the last frame that are not a frame"),
      context(std::make_unique<Context>()) {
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
        // With block checksums, each block is a unit of its own in salvage
        // mode; a block reached by skipping a damaged one keeps the kept
        // bytes from that one.
        const bool blockwise = salvage && block_checksums && !marked;
        if (blockwise && !chained) begin_unit();
        block_at = input.get_consumed();
        block_extent = 0;
        if (!input.gather(4))
            fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
        const std::uint32_t word = little_endian_32(input.data());
        if (word == 0) {
            // The end mark, then the content checksum: liblz4 checks it and
            // the content size, and returns 0 for a finished frame. A frame
            // resumed after a damaged block cannot pass either.
            const std::size_t size = content_checksum ? 8 : 4;
            if (!input.gather(size))
                fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
            if (resumed_inside) {
                input.consume(size);
            } else if (decode(size) != 0) {
                fail(LZ4F_getErrorName(static_cast<std::size_t>(-1)), 1, "damaged frame");
            }
            in_frame = false;
            resumed_inside = false;
            chained = false;
            deliver();
            if (output.ready() > 0) return true;
            continue;
        }
        const std::size_t block = word & 0x7FFFFFFFu;
        // liblz4 refuses a block larger than the frame allows: hand it the
        // size field alone then.
        const std::size_t size = block > block_limit ? 4 : 4 + block + (block_checksums ? 4 : 0);
        if (block <= block_limit) block_extent = size;
        if (!input.gather(size))
            fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
        decode(size);
        if (blockwise) {
            chained = false;
            deliver();
            if (output.ready() > 0) return true;
            continue;
        }
        if (output.held() > hold_limit) {
            deliver(false);
            return true;
        }
    }
}

bool Decoder::start_frame() {
    if (salvage && gap_open()) {
        // Decoding goes on at this frame's start.
        resume_at(true);
    } else {
        begin_unit();
        unit_start(input.get_consumed());
    }
    block_extent = 0;
    if (!input.gather(4)) {
        if (input.size() > 0 || !started)
            fail("unexpected end of file", frame_header_incomplete,
                 started ? "data ends inside a frame" : "empty file", started);
        return false;
    }
    started = true;
    const std::uint32_t magic = little_endian_32(input.data());
    if (skippable_frame::is_magic(magic)) {
        if (is_mark()) marked = true;
        if (!input.gather(skippable_frame::header_size))
            fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
        std::uint64_t skip = skippable_frame::header_size +
                             static_cast<std::uint64_t>(little_endian_32(input.data() + 4));
        while (skip > 0) {
            if (input.size() == 0 && !input.fill())
                fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(input.size())));
            input.consume(n);
            skip -= n;
        }
        return true;
    }
    if (magic != frame_magic)
        fail(LZ4F_getErrorName(static_cast<std::size_t>(-frame_type_unknown)), frame_type_unknown,
             "bytes that are not a frame", true);
    // FLG tells how long the header is: 7 bytes, more with a content size
    // (8) or a dictionary id (4).
    if (!input.gather(5))
        fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
    const unsigned char flags = input.data()[4];
    const std::size_t header = 7u + ((flags & 0x08) ? 8u : 0u) + ((flags & 0x01) ? 4u : 0u);
    if (!input.gather(header))
        fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
    if (salvage) {
        std::copy(input.data(), input.data() + header, header_bytes);
        header_size = 0;  // until liblz4 took it
    }
    read_header(input.data(), header);
    if (salvage) header_size = header;
    input.consume(header);
    in_frame = true;
    return true;
}

void Decoder::read_header(const unsigned char* bytes, std::size_t size) {
    LZ4F_frameInfo_t info{};
    std::size_t consumed = size;
    const std::size_t result = LZ4F_getFrameInfo(context->stream, &info, bytes, &consumed);
    if (LZ4F_isError(result))
        fail(LZ4F_getErrorName(result), -static_cast<long>(result), "damaged frame header");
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
}

bool Decoder::is_mark() {
    constexpr std::size_t size = sizeof unit_mark::skippable;
    return input.gather(size) && std::memcmp(input.data(), unit_mark::skippable, size) == 0;
}

void Decoder::resume() {
    LZ4F_resetDecompressionContext(context->stream);
    in_frame = false;
    started = true;
    if (marked) {
        chained = false;
        resumed_inside = false;
        header_size = 0;
        if (!resume_at_mark(unit_mark::skippable, sizeof unit_mark::skippable)) input.unmark();
        return;
    }
    const bool blocks = block_checksums && header_size > 0;
    if (!input.is_marked()) {
        chained = false;
        next_try = input.get_consumed();
    } else if (!chained) {
        // A unit failed: first its next block by its size field, then a
        // search from its second byte.
        input.rewind();
        next_try = input.get_consumed() + 1;
        if (blocks && block_extent > 0) {
            const std::uint64_t next = block_at + block_extent;
            if (input.gather(static_cast<std::size_t>(next - input.get_consumed()))) {
                input.consume(static_cast<std::size_t>(next - input.get_consumed()));
                enter_block();
                return;
            }
        }
        input.rewind();
    } else {
        input.rewind();
    }
    if (input.get_consumed() < next_try && !input.gather(next_try - input.get_consumed())) {
        // Nothing after the bytes already tried.
        input.consume(input.size());
    } else {
        input.consume(static_cast<std::size_t>(next_try - input.get_consumed()));
    }
    // A frame start (or skippable frame), or, inside a frame with block
    // checksums, a block: its size is within the frame's limit and its
    // checksum is checked when it is decoded.
    const std::size_t limit = blocks ? block_limit : 0;
    bool frame = false;
    const bool found = find(4, 4, [&](const unsigned char* at, std::size_t) {
        const std::uint32_t word = little_endian_32(at);
        frame = word == frame_magic || skippable_frame::is_magic(word);
        const std::size_t size = word & 0x7FFFFFFFu;
        return frame || (size > 0 && size <= limit);
    });
    if (!found) {
        chained = false;
        input.unmark();
        return;
    }
    next_try = input.get_consumed() + 1;
    if (!frame) {
        enter_block();
        return;
    }
    chained = false;
    resumed_inside = false;
    header_size = 0;
    // A mark met first: the file is marked, and a record begins here.
    marked = is_mark();
    resume_at(marked || little_endian_32(input.data()) == frame_magic);
}

void Decoder::enter_block() {
    // A context that read the frame's header again decodes the block.
    read_header(header_bytes, header_size);
    in_frame = true;
    resumed_inside = true;
    chained = true;
    resume_at(false, false);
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
            const char* name = LZ4F_getErrorName(result);
            const std::string text = name;
            fail(name, -static_cast<long>(result),
                 text.find("blockChecksum") != std::string::npos     ? "bad block checksum"
                 : text.find("contentChecksum") != std::string::npos ? "bad frame checksum"
                                                                     : "damaged frame");
        }
        if (left == 0 && room == 0) {
            input.consume(size);
            return result;
        }
    }
}

}  // namespace lz4
}  // namespace IO
