/*
 * Decodes back-to-back bzip2 streams with plain libbz2, giving tests a result to compare against.
 * The outer loop opens a fresh decompressor for each stream, and the inner one feeds it and
 * appends what comes out. A clean stream end leads to the next stream; any other end returns the
 * output with libbz2's code.
 */
#include "bzip2_reference.h"

#include <bzlib.h>

namespace test {

Bzip2_reference bzip2_reference(const unsigned char* data, std::size_t size, std::size_t limit) {
    Bzip2_reference result{{}, BZ_OK, false};
    std::size_t at = 0;
    for (bool first = true;; first = false) {
        // Skipped on the first pass, so empty input gives BZ_UNEXPECTED_EOF, not BZ_OK.
        if (at == size && !first) return result;
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            result.code = BZ_MEM_ERROR;
            return result;
        }
        std::size_t checked = result.bytes.size();
        int status = BZ_OK;
        while (status == BZ_OK) {
            if (at == size) {
                status = BZ_UNEXPECTED_EOF;
                break;
            }
            stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + at++));
            stream.avail_in = 1;
            do {
                char out[4096];
                stream.next_out = out;
                stream.avail_out = sizeof out;
                status = BZ2_bzDecompress(&stream);
                result.bytes.insert(result.bytes.end(), out, stream.next_out);
            } while (status == BZ_OK && stream.avail_out == 0);
            // Asking for more input marks the output so far as checked; after an error, the resize
            // below drops everything beyond this mark.
            if (status == BZ_OK) checked = result.bytes.size();
            if (result.bytes.size() >= limit) {
                BZ2_bzDecompressEnd(&stream);
                result.stopped = true;
                return result;
            }
        }
        at -= stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        if (status == BZ_STREAM_END) continue;
        result.bytes.resize(checked);
        result.code = status;
        return result;
    }
}

}  // namespace test
