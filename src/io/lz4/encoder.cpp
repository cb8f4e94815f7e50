/*
 * Compresses the bytes it is given into a file as a series of LZ4 frames. A caller announces a
 * record with begin_record, which ends the open frame when a new unit is due and puts a skippable
 * mark before the next one, then passes the record's bytes to write; close ends the last frame.
 * Compressed bytes go through the one `compressed` buffer and put. The first failure sets
 * `failed`, after which nothing more is compressed and close only closes the file.
 */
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

LZ4F_preferences_t preferences(std::size_t unit) {
    LZ4F_preferences_t chosen{};
    // The smallest LZ4 block size that holds a whole unit, up to 4 MiB: a unit of 100 KiB is over
    // 64 KiB and gets 256 KiB blocks.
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
    explicit Context(std::size_t unit) : preferences(lz4::preferences(unit)) {}
    LZ4F_preferences_t preferences;
    ~Context() { LZ4F_freeCompressionContext(stream); }
};

Encoder::Encoder(const std::string& path, mode_t mode, std::size_t unit)
    : context(std::make_unique<Context>(unit)),
      file(path, mode, "IO::lz4::File::File()"),
      unit(std::max<std::size_t>(unit, 1)) {
    // If this throws, the destructor does not run, but the member `context` is already built and
    // is destroyed.
    if (LZ4F_isError(LZ4F_createCompressionContext(&context->stream, LZ4F_VERSION)))
        throw std::bad_alloc();
    compressed.resize(std::max<std::size_t>(LZ4F_compressBound(step, &context->preferences),
                                            LZ4F_HEADER_SIZE_MAX));
}

Encoder::~Encoder() {
    close();
}

void Encoder::fail(const std::string& text, long code) {
    failed = true;
    throw System::exception("IO::lz4::File::write()", "IO error",
                            "Error during write [" + file.get_path() + "] error " + text + " (" +
                                std::to_string(code) + ")");
}

void Encoder::put(std::size_t size) {
    if (size == 0) return;
    const int error = file.write(compressed.data(), size);
    if (error != 0) fail(std::strerror(error), error);
}

void Encoder::begin_frame() {
    const std::size_t size = LZ4F_compressBegin(context->stream, compressed.data(),
                                                compressed.size(), &context->preferences);
    // liblz4 returns an error as the negated code in a size_t, so code 1 becomes -1 as a long and
    // is reported as 1.
    if (LZ4F_isError(size)) fail(LZ4F_getErrorName(size), -static_cast<long>(size));
    put(size);
    in_frame = true;
    held = 0;
}

void Encoder::end_frame() {
    in_frame = false;
    const std::size_t size =
        LZ4F_compressEnd(context->stream, compressed.data(), compressed.size(), nullptr);
    if (LZ4F_isError(size)) fail(LZ4F_getErrorName(size), -static_cast<long>(size));
    put(size);
}

void Encoder::begin_record(std::uint64_t size) {
    if (closed || failed) fail("file already closed", -1);
    // `held` is the uncompressed size of the open frame; a record that still belongs to it goes in
    // without a new mark.
    if (in_frame && unit_mark::starts_unit(held, size, unit)) end_frame();
    if (in_frame) return;
    const int error = file.write(unit_mark::skippable, sizeof unit_mark::skippable);
    if (error != 0) fail(std::strerror(error), error);
    begin_frame();
}

void Encoder::write(const unsigned char* buffer, std::size_t length) {
    if (length == 0) return;
    if (closed || failed) fail("file already closed", -1);
    if (!in_frame) begin_frame();
    held += length;
    while (length > 0) {
        const std::size_t n = std::min(length, step);
        // liblz4 may keep input back and return 0, which put ignores. A write of 600 KiB takes
        // three calls: 256, 256 and 88 KiB.
        const std::size_t size = LZ4F_compressUpdate(context->stream, compressed.data(),
                                                     compressed.size(), buffer, n, nullptr);
        if (LZ4F_isError(size)) fail(LZ4F_getErrorName(size), -static_cast<long>(size));
        put(size);
        buffer += n;
        length -= n;
    }
}

bool Encoder::close() noexcept {
    if (closed) return true;
    // Set first, so the destructor's call after an explicit close does nothing. The destructor
    // drops the result, so a caller who needs it must call close itself.
    closed = true;
    bool good = !failed;
    if (good) {
        try {
            // No data at all is still one (empty) frame.
            if (!in_frame) begin_frame();
            end_frame();
        } catch (...) {
            good = false;
        }
    }
    if (file.close() != 0) good = false;
    return good;
}

}  // namespace lz4
}  // namespace IO
