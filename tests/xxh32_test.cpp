// XXH32 as lz4 frames use it: the content checksum liblz4 writes at a
// frame's end is the hash of the content, whole or taken piece by piece,
// and the header checksum its second byte; the empty input's is known.
#include "io/lz4/xxh32.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support.h"

namespace {

using test::Bytes;

std::uint32_t stored_checksum(const Bytes& frame) {
    const std::size_t at = frame.size() - 4;
    return std::uint32_t{frame[at]} | std::uint32_t{frame[at + 1]} << 8 |
           std::uint32_t{frame[at + 2]} << 16 | std::uint32_t{frame[at + 3]} << 24;
}

TEST(Xxh32, IsTheChecksumLiblz4WritesWholeAndInPieces) {
    EXPECT_EQ(IO::lz4::xxh32(nullptr, 0), 0x02CC5D05u);
    const Bytes data = test::sample(70000, 5);
    LZ4F_preferences_t preferences{};
    preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    for (const std::size_t size :
         std::vector<std::size_t>{0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 100, 4097, 70000}) {
        SCOPED_TRACE(size);
        Bytes frame(LZ4F_compressFrameBound(size, &preferences));
        const std::size_t written =
            LZ4F_compressFrame(frame.data(), frame.size(), data.data(), size, &preferences);
        ASSERT_FALSE(LZ4F_isError(written));
        frame.resize(written);
        const std::uint32_t expected = stored_checksum(frame);
        EXPECT_EQ(IO::lz4::xxh32(data.data(), size), expected);
        // Pieces that leave every count of bytes in a stripe begun.
        for (const std::size_t piece : std::vector<std::size_t>{1, 7, 16, 21}) {
            IO::lz4::Xxh32 state;
            for (std::size_t at = 0; at < size; at += piece)
                state.update(data.data() + at, std::min(piece, size - at));
            EXPECT_EQ(state.digest(), expected) << piece;
            EXPECT_EQ(state.length, size);
        }
        // The header's checksum: the second byte of the hash of FLG and BD.
        EXPECT_EQ((IO::lz4::xxh32(frame.data() + 4, 2) >> 8) & 0xFF, frame[6]);
    }
}

}  // namespace
