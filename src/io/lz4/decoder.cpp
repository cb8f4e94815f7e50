#include "io/lz4/decoder.h"

// For LZ4F_decompress_usingDict() and the error codes, which Debian's
// liblz4 exports.
#define LZ4F_STATIC_LINKING_ONLY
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

// What a linked block may refer to before it.
constexpr std::size_t window_size = std::size_t{64} << 10;
// FLG's bits for a content size, a content checksum and a dictionary id.
constexpr unsigned char content_size_flag = 0x08;
constexpr unsigned char content_checksum_flag = 0x04;
constexpr unsigned char dictionary_flag = 0x01;

const char* error_name(LZ4F_errorCodes code) {
    return LZ4F_getErrorName(static_cast<std::size_t>(-static_cast<std::ptrdiff_t>(code)));
}

void put_32(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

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
            if (own_checks) {
                check_frame_end(size);
            } else if (resumed_inside) {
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
        if (own_checks && has_listener() && frame_decoded > 0 && block <= block_limit) tell_block();
        // liblz4 refuses a block larger than the frame allows: hand it the
        // size field alone then.
        const std::size_t size = block > block_limit ? 4 : 4 + block + (block_checksums ? 4 : 0);
        if (block <= block_limit) block_extent = size;
        if (!input.gather(size))
            fail("unexpected end of file", frame_header_incomplete, "data ends inside a frame");
        const std::size_t before = output.held();
        decode(size);
        const std::size_t made = output.held() - before;
        if (own_checks && content_checksum) content_hash.update(output.held_bytes() + before, made);
        frame_decoded += made;
        if (blockwise) {
            chained = false;
            deliver();
            if (output.ready() > 0) return true;
            continue;
        }
        if (output.held() + carried > hold_limit) {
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
    frame_decoded = 0;
    if (has_listener() && !salvage) {
        std::copy(input.data(), input.data() + header, header_bytes);
        header_size = header;
        content_hash.reset();
        if (!take_checks({}))
            fail(LZ4F_getErrorName(static_cast<std::size_t>(-1)), 1, "damaged frame header");
    }
    input.consume(header);
    in_frame = true;
    return true;
}

void Decoder::read_header(const unsigned char* bytes, std::size_t size) {
    const std::size_t result = take_header(bytes, size);
    if (LZ4F_isError(result))
        fail(LZ4F_getErrorName(result), -static_cast<long>(result), "damaged frame header");
}

std::size_t Decoder::take_header(const unsigned char* bytes, std::size_t size) {
    LZ4F_frameInfo_t info{};
    std::size_t consumed = size;
    const std::size_t result = LZ4F_getFrameInfo(context->stream, &info, bytes, &consumed);
    if (LZ4F_isError(result)) return result;
    linked = info.blockMode == LZ4F_blockLinked;
    content_size = info.contentSize;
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
    return result;
}

bool Decoder::take_checks(const std::string& window) {
    // FLG and BD, the dictionary id, then a header checksum of its own.
    unsigned char stripped[11];
    std::copy(header_bytes, header_bytes + 6, stripped);
    stripped[4] =
        static_cast<unsigned char>(stripped[4] & ~(content_size_flag | content_checksum_flag));
    std::size_t size = 6;
    if (stripped[4] & dictionary_flag) {
        std::copy(header_bytes + header_size - 5, header_bytes + header_size - 1, stripped + 6);
        size = 10;
    }
    stripped[size] = static_cast<unsigned char>((xxh32(stripped + 4, size - 4) >> 8) & 0xFF);
    ++size;
    // A context reset after a header with a content size still expects it:
    // a new one.
    LZ4F_dctx* fresh = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&fresh, LZ4F_VERSION))) throw std::bad_alloc();
    LZ4F_freeDecompressionContext(context->stream);
    context->stream = fresh;
    unsigned char none = 0;
    std::size_t room = 0;
    std::size_t given = size;
    const std::size_t result =
        LZ4F_decompress_usingDict(context->stream, &none, &room, stripped, &given,
                                  window.empty() ? nullptr : window.data(), window.size(), nullptr);
    own_checks = !LZ4F_isError(result) && given == size;
    return own_checks;
}

void Decoder::check_frame_end(std::size_t size) {
    // liblz4's order: the size, then the checksum, nothing consumed.
    if (content_size != 0 && frame_decoded != content_size)
        fail(error_name(LZ4F_ERROR_frameSize_wrong), LZ4F_ERROR_frameSize_wrong, "damaged frame");
    if (content_checksum && little_endian_32(input.data() + 4) != content_hash.digest())
        fail(error_name(LZ4F_ERROR_contentChecksum_invalid), LZ4F_ERROR_contentChecksum_invalid,
             "bad frame checksum");
    if (decode(4) != 0) fail(LZ4F_getErrorName(static_cast<std::size_t>(-1)), 1, "damaged frame");
    input.consume(size - 4);
    own_checks = false;
    std::string().swap(dictionary);
    resumed_decoded = 0;
}

void Decoder::tell_block() {
    Resume_point point;
    if (linked) {
        // The window is in the output still, but where its storage was
        // reused since: then the next block may do.
        std::size_t size = 0;
        const unsigned char* bytes = output.committed(size);
        const auto window =
            static_cast<std::size_t>(std::min<std::uint64_t>(window_size, frame_decoded));
        const auto made = static_cast<std::size_t>(frame_decoded - resumed_decoded);
        if (size >= window) {
            point.window.assign(reinterpret_cast<const char*>(bytes + size - window), window);
        } else if (size >= made && dictionary.size() + made >= window) {
            point.window = dictionary.substr(dictionary.size() - (window - made));
            point.window.append(reinterpret_cast<const char*>(bytes + size - made), made);
        } else {
            return;
        }
    }
    point.stored = block_at;
    point.inside = true;
    point.member_size = frame_decoded;
    std::string& state = point.state;
    state.push_back(static_cast<char>(header_size));
    state.append(reinterpret_cast<const char*>(header_bytes), header_size);
    put_32(state, output.held() + carried);
    if (content_checksum) {
        for (const std::uint32_t lane : content_hash.lanes) put_32(state, lane);
        state.append(reinterpret_cast<const char*>(content_hash.tail),
                     static_cast<std::size_t>(frame_decoded % 16));
    }
    inside_point(std::move(point));
}

bool Decoder::resume_inside(const Resume_point& point) {
    // The state as tell_block() wrote it, whole.
    const std::string& state = point.state;
    if (started || salvage || !point.inside || point.bits != 0 || point.member_size == 0 ||
        state.empty())
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(state.data());
    const std::size_t header = bytes[0];
    if (header < 7 || header > sizeof header_bytes || state.size() < 1 + header + 4 ||
        little_endian_32(bytes + 1) != frame_magic ||
        header != 7u + ((bytes[5] & content_size_flag) ? 8u : 0u) +
                      ((bytes[5] & dictionary_flag) ? 4u : 0u) ||
        LZ4F_isError(take_header(bytes + 1, header)))
        return false;
    const std::size_t tail = static_cast<std::size_t>(point.member_size % 16);
    const std::uint64_t held = little_endian_32(bytes + 1 + header);
    const std::size_t window =
        linked ? static_cast<std::size_t>(std::min<std::uint64_t>(window_size, point.member_size))
               : 0;
    if (state.size() != 1 + header + 4 + (content_checksum ? 16 + tail : 0) ||
        held > point.member_size || held > hold_limit || point.window.size() != window)
        return false;
    std::copy(bytes + 1, bytes + 1 + header, header_bytes);
    header_size = header;
    if (content_checksum) {
        const unsigned char* at = bytes + 1 + header + 4;
        for (std::uint32_t& lane : content_hash.lanes) {
            lane = little_endian_32(at);
            at += 4;
        }
        std::copy(at, at + tail, content_hash.tail);
        content_hash.length = point.member_size;
    }
    dictionary = point.window;
    if (!take_checks(dictionary)) return false;
    frame_decoded = resumed_decoded = point.member_size;
    carried = held;
    started = true;
    in_frame = true;
    begin_unit();
    return true;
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
