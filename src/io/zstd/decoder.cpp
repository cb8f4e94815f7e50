#include "io/zstd/decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <new>

namespace IO {
namespace zstd {

struct Decoder::Context {
    ZSTD_DCtx* stream = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(stream); }
};

Decoder::Decoder(Byte_source& source)
    : Unit_decoder(source, "IO::zstd::File::read()", "zstd"), context(std::make_unique<Context>()) {
    if (context->stream == nullptr) throw std::bad_alloc();
}

Decoder::~Decoder() = default;

bool Decoder::advance() {
    const std::size_t step = ZSTD_DStreamOutSize();
    for (;;) {
        // libzstd may still hold output of what it consumed when it last
        // filled the space it had: it gets another call before more input.
        if (input.size() == 0 && !output_full && !input.fill()) {
            if (in_frame || !started) fail("unexpected end of file", ZSTD_error_srcSize_wrong);
            return false;
        }
        started = true;
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{output.space(step), step, 0};
        const std::size_t result = ZSTD_decompressStream(context->stream, &out, &in);
        input.consume(in.pos);
        output.commit(out.pos);
        if (ZSTD_isError(result))
            fail(ZSTD_getErrorName(result), static_cast<long>(ZSTD_getErrorCode(result)));
        output_full = out.pos == out.size;
        if (result == 0) {
            // The frame ended and every check it carries passed.
            in_frame = false;
            output_full = false;
            output.release();
            if (output.ready() > 0) return true;
            continue;
        }
        in_frame = true;
        if (output.held() > hold_limit) {
            output.release();
            return true;
        }
    }
}

}  // namespace zstd
}  // namespace IO
