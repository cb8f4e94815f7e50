#include "io/zstd/encoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "io/unit_mark.h"
#include "system/exception.h"

namespace IO {
namespace zstd {

// Held by a unique_ptr, so the handle is freed even when the constructor throws.
struct Encoder::Context {
    ZSTD_CCtx* stream = ZSTD_createCCtx();
    ~Context() { ZSTD_freeCCtx(stream); }
};

Encoder::Encoder(const std::string& path, mode_t mode, std::size_t unit, std::optional<int> level)
    : Unit_encoder(path, mode, "zstd", unit_mark::skippable, sizeof unit_mark::skippable, unit),
      context(std::make_unique<Context>()) {
    if (context->stream == nullptr) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(context->stream, ZSTD_c_compressionLevel, level.value_or(default_level));
    ZSTD_CCtx_setParameter(context->stream, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context->stream, ZSTD_c_contentSizeFlag, 1);
    pending.reserve(this->unit);
    compressed.resize(ZSTD_compressBound(this->unit));
}

Encoder::~Encoder() {
    close();
}

void Encoder::write_frame() {
    // One call per frame: the frame's header carries its content size.
    if (compressed.size() < ZSTD_compressBound(pending.size()))
        compressed.resize(ZSTD_compressBound(pending.size()));
    const std::size_t size = ZSTD_compress2(context->stream, compressed.data(), compressed.size(),
                                            pending.data(), pending.size());
    if (ZSTD_isError(size))
        fail(ZSTD_getErrorName(size), static_cast<long>(ZSTD_getErrorCode(size)));
    pending.clear();
    wrote_frame = true;
    put(compressed.data(), size);
}

void Encoder::stream(const unsigned char* buffer, std::size_t length) {
    streaming -= length;
    const ZSTD_EndDirective directive = streaming == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{buffer, length, 0};
    for (;;) {
        ZSTD_outBuffer out{compressed.data(), compressed.size(), 0};
        const std::size_t left = ZSTD_compressStream2(context->stream, &out, &in, directive);
        if (ZSTD_isError(left))
            fail(ZSTD_getErrorName(left), static_cast<long>(ZSTD_getErrorCode(left)));
        put(compressed.data(), out.pos);
        if (directive == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
    if (streaming == 0) wrote_frame = true;
}

void Encoder::end_unit() {
    // A pledged frame ended with its last byte.
    if (!pending.empty()) write_frame();
    in_unit = false;
    held = 0;
}

void Encoder::begin_unit(std::uint64_t size) {
    in_unit = true;
    held = 0;
    if (size <= unit) return;
    // Held whole, a large record would be in memory twice.
    ZSTD_CCtx_reset(context->stream, ZSTD_reset_session_only);
    const std::size_t result = ZSTD_CCtx_setPledgedSrcSize(context->stream, size);
    if (ZSTD_isError(result))
        fail(ZSTD_getErrorName(result), static_cast<long>(ZSTD_getErrorCode(result)));
    streaming = size;
}

void Encoder::encode(const unsigned char* buffer, std::size_t length) {
    held += length;
    if (streaming > 0) {
        stream(buffer, length);
        return;
    }
    if (records) {
        pending.insert(pending.end(), buffer, buffer + length);
        return;
    }
    while (length > 0) {
        const std::size_t n = std::min(length, unit - pending.size());
        pending.insert(pending.end(), buffer, buffer + n);
        buffer += n;
        length -= n;
        if (pending.size() == unit) write_frame();
    }
    // Records announced later begin a frame of their own past what is held.
    in_unit = !pending.empty();
    held = pending.size();
}

bool Encoder::finish() {
    // A pledged frame cut short cannot be finished.
    if (streaming > 0) return false;
    if (!pending.empty() || !wrote_frame) write_frame();
    return true;
}

}  // namespace zstd
}  // namespace IO
