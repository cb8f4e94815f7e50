// The index's stored form: what encode() writes decode() reads back whole,
// and bytes that are not exactly such an index are refused with their
// reason, never read past their end.
#include "index/record_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

Index::Record_index sample() {
    Index::Record_index index;
    index.identity = {5000, 1700000000, 123456789, 0xDEADBEEF, 0x01020304};
    index.back_end = IO::Back_end::gzip;
    index.spacing = 1024;
    index.records = 300;
    index.decoded_bytes = 9000;
    Index::Checkpoint member;
    member.resume.stored = 1000;
    member.resume.decoded = 3000;
    member.index = 100;
    member.offset = 3010;
    Index::Checkpoint block;
    block.resume.stored = 2000;
    block.resume.decoded = 6000;
    block.resume.inside = true;
    block.resume.bits = 3;
    block.resume.crc = 0xCAFEF00D;
    block.resume.member_size = 3000;
    block.packed_window = Index::pack_window(std::string(3000, 'w'));
    block.index = 200;
    block.offset = 6020;
    index.checkpoints = {member, block};
    return index;
}

TEST(Record_index, ReadsBackWhatItWrites) {
    const Index::Record_index index = sample();
    const Index::Decoded decoded = Index::decode(Index::encode(index));
    ASSERT_TRUE(decoded.index) << decoded.problem;
    EXPECT_EQ(Index::encode(*decoded.index), Index::encode(index));
    // The last checkpoint at or before each record, its window unpacked.
    EXPECT_FALSE(Index::start_for(index, 99));
    EXPECT_EQ(Index::start_for(index, 150)->index, 100u);
    const auto inside = Index::start_for(index, 250);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->resume.window, std::string(3000, 'w'));
    EXPECT_EQ(inside->resume.first_byte(), 1999u);
}

TEST(Record_index, RefusesEveryCutAndEveryFlippedBit) {
    const std::string bytes = Index::encode(sample());
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const Index::Decoded cut = Index::decode(bytes.substr(0, size));
        EXPECT_FALSE(cut.index) << size;
        EXPECT_EQ(cut.problem, size < 8 ? "not an index" : "damaged") << size;
    }
    for (std::size_t bit = 64; bit < bytes.size() * 8; ++bit) {
        std::string flipped = bytes;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_EQ(Index::decode(flipped).problem, "damaged") << bit;
    }
    // A later version, its CRC whole.
    std::string later = bytes.substr(0, bytes.size() - 4);
    later[8] = 2;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(later.data()), static_cast<uInt>(later.size())));
    for (unsigned i = 0; i < 4; ++i) later.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    EXPECT_EQ(Index::decode(later).problem, "written by another version");
}

}  // namespace
