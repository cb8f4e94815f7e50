/*
 * Decodes whole zstd, xz and lz4 inputs directly with their libraries, and drains an IO::Decoder
 * in fixed-size requests, so that the two results can be compared. The library decoders work
 * through a stack chunk and append to `out` without clearing it. Bytes produced before a failure
 * stay there, so only the return value tells whether they form a valid whole. Memory_source
 * borrows its bytes, which must outlive it.
 */
#include "format_reference.h"

#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace test {

std::size_t Memory_source::read(unsigned char* buffer, std::size_t max) {
    // With 10 bytes, a step of 4 and a max of 8, successive reads return 4, 4, 2 and then 0.
    const std::size_t n = std::min({max, step, size - at});
    if (n > 0) std::memcpy(buffer, data + at, n);
    at += n;
    return n;
}

bool zstd_one_shot(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& out) {
    if (size == 0) return false;
    // libzstd's streaming call over all of it: a frame ends where it
    // returns 0, and the data must end at such a point.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ZSTD_inBuffer in{data, size, 0};
    unsigned char chunk[1 << 14];
    std::size_t result = 0;
    bool valid = true;
    while (valid) {
        ZSTD_outBuffer buffer{chunk, sizeof chunk, 0};
        result = ZSTD_decompressStream(context, &buffer, &in);
        if (ZSTD_isError(result))
            valid = false;
        else
            out.insert(out.end(), chunk, chunk + buffer.pos);
        if (in.pos == in.size && buffer.pos < buffer.size) break;
    }
    ZSTD_freeDCtx(context);
    return valid && result == 0;
}

bool xz_one_shot(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& out) {
    lzma_stream stream = LZMA_STREAM_INIT;
    // LZMA_CONCATENATED carries decoding on past the first stream. An unverifiable check gives a
    // code other than LZMA_OK, which ends the loop below and fails the input.
    if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK) !=
        LZMA_OK)
        return false;
    stream.next_in = data;
    stream.avail_in = size;
    unsigned char chunk[1 << 14];
    lzma_ret result;
    do {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        // All the input is already present, and with LZMA_CONCATENATED the end is reported only
        // under LZMA_FINISH. Cut data ends in an error code instead.
        result = lzma_code(&stream, LZMA_FINISH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    } while (result == LZMA_OK);
    lzma_end(&stream);
    return result == LZMA_STREAM_END && stream.avail_in == 0;
}

bool lz4_one_shot(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& out) {
    if (size == 0) return false;
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) return false;
    unsigned char chunk[1 << 16];
    std::size_t hint = 1;
    bool valid = true;
    while (size > 0) {
        // Both sizes go in as capacities and come back as the counts produced and consumed, so
        // they are set anew for each call.
        std::size_t room = sizeof chunk;
        std::size_t given = size;
        hint = LZ4F_decompress(context, chunk, &room, data, &given, nullptr);
        if (LZ4F_isError(hint)) {
            valid = false;
            break;
        }
        out.insert(out.end(), chunk, chunk + room);
        data += given;
        size -= given;
        // Without progress `size` would never reach 0.
        if (given == 0 && room == 0) break;
    }
    // Output liblz4 still holds comes out with no more input.
    for (std::size_t room = sizeof chunk; valid && hint != 0 && room > 0;) {
        room = sizeof chunk;
        std::size_t given = 0;
        hint = LZ4F_decompress(context, chunk, &room, data, &given, nullptr);
        if (LZ4F_isError(hint))
            valid = false;
        else
            out.insert(out.end(), chunk, chunk + room);
    }
    LZ4F_freeDecompressionContext(context);
    // A hint of 0 marks a completed frame; a cut one leaves it positive.
    return valid && hint == 0;
}

Decoded decode_all(IO::Decoder& decoder, std::size_t request) {
    Decoded result{{}, false, {}};
    std::vector<unsigned char> buffer(request);
    try {
        // `request` must not be 0, or a read returning 0 would match it and the loop would go on.
        while (decoder.read(buffer.data(), request) == request)
            result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.end());
        result.clean = true;
    } catch (const std::exception& error) {
        // The full requests read before the exception stay in `bytes`, with `clean` still false.
        result.message = error.what();
    }
    return result;
}

}  // namespace test
