#include "io/lz4/encoder.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "io/unit_mark.h"
#include "system/exception.h"

namespace IO {
namespace lz4 {

namespace {

// Input handed to liblz4 a call; the output buffer is sized for it.
constexpr std::size_t step = 256 * 1024;

LZ4F_preferences_t preferences(std::size_t unit, std::optional<int> level) {
    LZ4F_preferences_t chosen{};
    chosen.compressionLevel = level.value_or(0);
    chosen.frameInfo.blockSizeID = unit <= (64u << 10)    ? LZ4F_max64KB
                                   : unit <= (256u << 10) ? LZ4F_max256KB
                                   : unit <= (1u << 20)   ? LZ4F_max1MB
                                                          : LZ4F_max4MB;
    chosen.frameInfo.blockMode = LZ4F_blockIndependent;
    chosen.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    chosen.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
    return chosen;
}

}  // namespace

struct Encoder::Context {
    LZ4F_cctx* stream = nullptr;
    Context(std::size_t unit, std::optional<int> level)
        : preferences(lz4::preferences(unit, level)) {}
    LZ4F_preferences_t preferences;
    ~Context() { LZ4F_freeCompressionContext(stream); }
};

Encoder::Encoder(const std::string& path, mode_t mode, std::size_t unit, std::optional<int> level)
    : Unit_encoder(path, mode, "lz4", unit_mark::skippable, sizeof unit_mark::skippable, unit),
      context(std::make_unique<Context>(unit, level)) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&context->stream, LZ4F_VERSION)))
        throw std::bad_alloc();
    compressed.resize(std::max<std::size_t>(LZ4F_compressBound(step, &context->preferences),
                                            LZ4F_HEADER_SIZE_MAX));
}

Encoder::~Encoder() {
    close();
}

void Encoder::begin_frame() {
    const std::size_t size = LZ4F_compressBegin(context->stream, compressed.data(),
                                                compressed.size(), &context->preferences);
    if (LZ4F_isError(size)) fail(LZ4F_getErrorName(size), -static_cast<long>(size));
    put(compressed.data(), size);
    in_unit = true;
    held = 0;
}

void Encoder::end_frame() {
    in_unit = false;
    const std::size_t size =
        LZ4F_compressEnd(context->stream, compressed.data(), compressed.size(), nullptr);
    if (LZ4F_isError(size)) fail(LZ4F_getErrorName(size), -static_cast<long>(size));
    put(compressed.data(), size);
}

void Encoder::begin_unit(std::uint64_t) {
    begin_frame();
}

void Encoder::end_unit() {
    end_frame();
}

void Encoder::encode(const unsigned char* buffer, std::size_t length) {
    if (!in_unit) begin_frame();
    held += length;
    while (length > 0) {
        const std::size_t n = std::min(length, step);
        const std::size_t size = LZ4F_compressUpdate(context->stream, compressed.data(),
                                                     compressed.size(), buffer, n, nullptr);
        if (LZ4F_isError(size)) fail(LZ4F_getErrorName(size), -static_cast<long>(size));
        put(compressed.data(), size);
        buffer += n;
        length -= n;
    }
}

bool Encoder::finish() {
    // No data at all is still one (empty) frame.
    if (!in_unit) begin_frame();
    end_frame();
    return true;
}

}  // namespace lz4
}  // namespace IO
