#include "io/zstd/decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>

namespace IO {
namespace zstd {

namespace {

constexpr std::uint32_t frame_magic = 0xFD2FB528u;
constexpr std::uint32_t skippable_magic = 0x184D2A50u;  // to 0x184D2A5F

std::uint32_t little_endian_32(const unsigned char* bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

const char* reason_of(ZSTD_ErrorCode code) noexcept {
    switch (code) {
        case ZSTD_error_checksum_wrong:
            return "bad frame checksum";
        case ZSTD_error_srcSize_wrong:
            return "data ends inside a frame";
        default:
            return "damaged frame";
    }
}

}  // namespace

struct Decoder::Context {
    ZSTD_DCtx* stream = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(stream); }
};

Decoder::Decoder(Byte_source& source)
    : Unit_decoder(source, "IO::zstd::File::read()", "zstd",
                   "bytes after the last frame that are not a frame"),
      context(std::make_unique<Context>()) {
    if (context->stream == nullptr) throw std::bad_alloc();
}

Decoder::~Decoder() = default;

bool Decoder::advance() {
    const std::size_t step = ZSTD_DStreamOutSize();
    for (;;) {
        // libzstd may still hold output of what it consumed when it last
        // filled the space it had: it gets another call before more input.
        if (input.size() == 0 && !output_full && !input.fill()) {
            if (in_frame)
                fail("unexpected end of file", ZSTD_error_srcSize_wrong,
                     "data ends inside a frame");
            if (!started) fail("unexpected end of file", ZSTD_error_srcSize_wrong, "empty file");
            return false;
        }
        started = true;
        if (!in_frame) begin_unit();
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{output.space(step), step, 0};
        const std::size_t result = ZSTD_decompressStream(context->stream, &out, &in);
        input.consume(in.pos);
        output.commit(out.pos);
        if (ZSTD_isError(result)) {
            const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
            fail(ZSTD_getErrorName(result), static_cast<long>(code), reason_of(code),
                 !in_frame && code == ZSTD_error_prefix_unknown);
        }
        output_full = out.pos == out.size;
        if (result == 0) {
            // The frame ended and every check it carries passed.
            in_frame = false;
            output_full = false;
            deliver();
            if (output.ready() > 0) return true;
            continue;
        }
        in_frame = true;
        if (output.held() > hold_limit) {
            deliver(false);
            return true;
        }
    }
}

void Decoder::resume() {
    ZSTD_DCtx_reset(context->stream, ZSTD_reset_session_only);
    in_frame = false;
    output_full = false;
    started = true;
    if (input.is_marked()) {
        // Search the failed frame again from its second byte: a damaged
        // size may have carried the decoder past the next frame's start.
        input.rewind();
        input.unmark();
        if (input.size() > 0) input.consume(1);
    }
    const bool found = find(4, 4, [](const unsigned char* at, std::size_t) {
        const std::uint32_t magic = little_endian_32(at);
        return magic == frame_magic || (magic & 0xFFFFFFF0u) == skippable_magic;
    });
    if (found) resume_at(false);
}

}  // namespace zstd
}  // namespace IO
