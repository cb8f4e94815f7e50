#include "bzip2_reference.h"

#include <bzlib.h>
#include <gtest/gtest.h>

namespace test {

using Bytes = std::vector<unsigned char>;

Bytes compress_blocks(const std::vector<Bytes>& pieces, int level) {
    bz_stream stream{};
    EXPECT_EQ(BZ2_bzCompressInit(&stream, level, 0, 30), BZ_OK);
    Bytes out;
    char buffer[65536];
    auto run = [&](int action, const Bytes* piece) {
        if (piece != nullptr) {
            stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(piece->data()));
            stream.avail_in = static_cast<unsigned>(piece->size());
        }
        int status;
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            status = BZ2_bzCompress(&stream, action);
            out.insert(out.end(), buffer, stream.next_out);
        } while (status == BZ_FLUSH_OK || status == BZ_FINISH_OK ||
                 (action == BZ_RUN && stream.avail_in > 0));
    };
    for (const Bytes& piece : pieces) {
        run(BZ_RUN, &piece);
        run(BZ_FLUSH, nullptr);
    }
    run(BZ_FINISH, nullptr);
    BZ2_bzCompressEnd(&stream);
    return out;
}

Bytes compress(const Bytes& data, int level) {
    // libbz2 refuses a null source, even of no bytes.
    static char nothing;
    Bytes out(data.size() + data.size() / 50 + 700);
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(
        BZ2_bzBuffToBuffCompress(
            reinterpret_cast<char*>(out.data()), &size,
            data.empty() ? &nothing : const_cast<char*>(reinterpret_cast<const char*>(data.data())),
            static_cast<unsigned>(data.size()), level, 0, 30),
        BZ_OK);
    out.resize(size);
    return out;
}

Bzip2_reference bzip2_reference(const unsigned char* data, std::size_t size, std::size_t limit) {
    Bzip2_reference result{{}, BZ_OK, false};
    std::size_t at = 0;
    for (bool first = true;; first = false) {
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
