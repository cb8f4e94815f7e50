#include "io/xz/encoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "io/unit_mark.h"
#include "system/exception.h"

namespace IO {
namespace xz {

struct Encoder::Context {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~Context() { lzma_end(&stream); }
};

Encoder::Encoder(const std::string& path, mode_t mode, std::size_t unit, std::optional<int> level)
    : Unit_encoder(path, mode, "xz", unit_mark::xz, sizeof unit_mark::xz, unit),
      context(std::make_unique<Context>()),
      compressed(128 * 1024),
      preset(static_cast<unsigned>(level.value_or(default_preset))) {}

void Encoder::begin_stream() {
    // A dictionary larger than a block would never be filled: presets 7 to 9,
    // whose larger dictionaries are all that sets them apart from 6, write
    // what 6 writes, and readers need no more memory for them.
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, preset);
    options.dict_size = static_cast<std::uint32_t>(
        std::max<std::size_t>(std::min<std::size_t>(options.dict_size, unit), LZMA_DICT_SIZE_MIN));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The threaded encoder, on one thread, is what writes both sizes into
    // every block header.
    lzma_mt threads{};
    threads.threads = 1;
    threads.block_size = unit;
    threads.filters = filters;
    threads.check = LZMA_CHECK_CRC64;
    const lzma_ret result = lzma_stream_encoder_mt(&context->stream, &threads);
    if (result != LZMA_OK) fail("cannot set up the encoder", result);
    context->stream.next_out = compressed.data();
    context->stream.avail_out = compressed.size();
    in_unit = true;
    held = 0;
}

Encoder::~Encoder() {
    close();
}

bool Encoder::code(bool finish) {
    lzma_stream& stream = context->stream;
    for (;;) {
        const lzma_ret result = lzma_code(&stream, finish ? LZMA_FINISH : LZMA_RUN);
        if (result != LZMA_OK && result != LZMA_STREAM_END) fail("liblzma failed", result);
        if (stream.avail_out == 0 || result == LZMA_STREAM_END) {
            const std::size_t size = compressed.size() - stream.avail_out;
            put(compressed.data(), size);
            stream.next_out = compressed.data();
            stream.avail_out = compressed.size();
        }
        if (result == LZMA_STREAM_END) return true;
        if (!finish && stream.avail_in == 0) return false;
    }
}

void Encoder::begin_unit(std::uint64_t) {
    begin_stream();
}

void Encoder::end_unit() {
    code(true);
    in_unit = false;
}

void Encoder::encode(const unsigned char* buffer, std::size_t length) {
    if (!in_unit) begin_stream();
    held += length;
    context->stream.next_in = buffer;
    context->stream.avail_in = length;
    code(false);
}

bool Encoder::finish() {
    // No data at all is still one (empty) stream.
    if (!in_unit) begin_stream();
    code(true);
    return true;
}

}  // namespace xz
}  // namespace IO
