/*
 * Builds bzip2 streams in memory by calling libbz2 directly. One function drives the streaming
 * interface so that it controls where blocks end; the other compresses everything in a single
 * call. A failed init or one-shot call is a non-fatal test failure, so the caller still gets a
 * vector back.
 */
#include "bzip2_builder.h"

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
        // Output may exceed the buffer: a flush or finish repeats the same action until libbz2
        // stops answering BZ_FLUSH_OK or BZ_FINISH_OK, while a plain run repeats until its input
        // is used up.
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
    // Room for data that does not compress: 100 bytes get 100 + 2 + 700 = 802.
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

}  // namespace test
