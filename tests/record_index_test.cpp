// The index's stored form: what encode() writes decode() reads back whole,
// and bytes that are not exactly such an index are refused with their
// reason, never read past their end. A reading resumed inside an lz4 frame
// at a checkpoint fails the frame's checks at its end as a reading from the
// start does, for damage the file's identity cannot see, and says when that
// reading would have failed before the checkpoint.
#include "index/record_index.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "index/build_index.h"
#include "io/exception.h"
#include "io/xz/decoder.h"
#include "records/record_reader.h"
#include "support.h"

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

std::string blocks(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sizes) {
    std::string out;
    for (const auto& size : sizes) IO::xz::add_block(out, size.first, size.second);
    return out;
}

// Two xz streams: the first (at 0) with checkpoints at its second and
// fourth blocks, each listing the blocks since the one before; the second
// (at 20000) with one at its start and one at its third block.
Index::Record_index xz_sample() {
    Index::Record_index index;
    index.identity = {40000, 1700000000, 5, 6, 7};
    index.back_end = IO::Back_end::xz;
    index.spacing = 1024;
    index.records = 900;
    index.decoded_bytes = 90000;
    const auto inside = [](std::uint64_t stored, std::uint64_t decoded, std::uint64_t before,
                           std::string listed, std::uint64_t record) {
        Index::Checkpoint point;
        point.resume.stored = stored;
        point.resume.decoded = decoded;
        point.resume.inside = true;
        point.resume.level = 4;  // CRC64
        point.resume.member_size = before;
        point.packed_window = std::move(listed);
        point.index = record;
        point.offset = decoded + 10;
        return point;
    };
    Index::Checkpoint stream;
    stream.resume.stored = 20000;
    stream.resume.decoded = stream.offset = 50000;
    stream.index = 500;
    // A stream's header takes 12 bytes, a block its size padded to four.
    index.checkpoints = {inside(12 + 1004, 10000, 12 + 1004, blocks({{1001, 10000}}), 100),
                         inside(12 + 1004 + 2000 + 3000, 30000, 12 + 1004 + 2000 + 3000,
                                blocks({{2000, 10000}, {3000, 10000}}), 300),
                         stream,
                         inside(20000 + 12 + 4000 + 500, 70000, 12 + 4000 + 500,
                                blocks({{4000, 10000}, {499, 10000}}), 700)};
    return index;
}

TEST(Record_index, ReadsBackWhatItWrites) {
    for (const Index::Record_index& index : {sample(), xz_sample()}) {
        const Index::Decoded decoded = Index::decode(Index::encode(index));
        ASSERT_TRUE(decoded.index) << decoded.problem;
        EXPECT_EQ(Index::encode(*decoded.index), Index::encode(index));
    }
    // Inside an xz stream, the blocks of its checkpoints up to the one
    // chosen, none of the stream before.
    const Index::Record_index xz = xz_sample();
    EXPECT_EQ(Index::start_for(xz, 100)->resume.window, blocks({{1001, 10000}}));
    EXPECT_EQ(Index::start_for(xz, 400)->resume.window,
              blocks({{1001, 10000}, {2000, 10000}, {3000, 10000}}));
    EXPECT_EQ(Index::start_for(xz, 600)->resume.window, "");
    EXPECT_EQ(Index::start_for(xz, 899)->resume.window, blocks({{4000, 10000}, {499, 10000}}));
    const Index::Record_index index = sample();
    // The last checkpoint at or before each record, its window unpacked.
    EXPECT_FALSE(Index::start_for(index, 99));
    EXPECT_EQ(Index::start_for(index, 150)->index, 100u);
    const auto inside = Index::start_for(index, 250);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->resume.window, std::string(3000, 'w'));
    EXPECT_EQ(inside->resume.first_byte(), 1999u);
}

TEST(Record_index, RefusesEveryCutAndEveryFlippedBit) {
    for (const std::string& bytes : {Index::encode(sample()), Index::encode(xz_sample())}) {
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
    }
    const std::string bytes = Index::encode(sample());
    // A later version, its CRC whole.
    std::string later = bytes.substr(0, bytes.size() - 4);
    later[8] = 3;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(later.data()), static_cast<uInt>(later.size())));
    for (unsigned i = 0; i < 4; ++i) later.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
    EXPECT_EQ(Index::decode(later).problem, "written by another version");
}

// Checkpoints inside xz streams whose blocks do not fill the stream up to
// them, with a CRC that holds: a resumed read would find the stream's index
// wrong where the file is not.
TEST(Record_index, RefusesXzBlocksThatDoNotAddUp) {
    const std::vector<std::pair<std::string, std::function<void(Index::Record_index&)>>> cases = {
        {"the bytes before one more",
         [](Index::Record_index& index) {
             index.checkpoints[1].resume.member_size += 4;
             index.checkpoints[1].resume.stored += 4;
         }},
        {"a block left out",
         [](Index::Record_index& index) {
             index.checkpoints[1].packed_window = blocks({{2000, 10000}});
         }},
        {"an integer cut",
         [](Index::Record_index& index) { index.checkpoints[0].packed_window.pop_back(); }},
        {"a block too small",
         [](Index::Record_index& index) {
             index.checkpoints[0].packed_window = blocks({{4, 10000}, {997, 0}});
         }},
        {"no block",
         [](Index::Record_index& index) {
             index.checkpoints[3].packed_window.clear();
             index.checkpoints[3].resume.member_size = 12;
         }},
        {"the first checkpoint of the stream dropped",
         [](Index::Record_index& index) { index.checkpoints.erase(index.checkpoints.begin()); }},
        {"a stream that starts before the checkpoint before",
         [](Index::Record_index& index) {
             index.checkpoints[3].resume.member_size += 1004;
             index.checkpoints[3].packed_window += blocks({{1001, 5}});
         }},
        {"another check within a stream",
         [](Index::Record_index& index) { index.checkpoints[1].resume.level = 1; }},
        {"a check ID past 15",
         [](Index::Record_index& index) {
             for (Index::Checkpoint& point : index.checkpoints)
                 if (point.resume.inside) point.resume.level = 16;
         }},
        {"a CRC", [](Index::Record_index& index) { index.checkpoints[0].resume.crc = 1; }},
    };
    for (const auto& change : cases) {
        Index::Record_index index = xz_sample();
        change.second(index);
        EXPECT_EQ(Index::decode(Index::encode(index)).problem, "damaged") << change.first;
    }
}

// What a reading gives from record `from` on: each record's place, then
// the failure's text, the decoded bytes it dropped and whether a reading
// from the start fails before the resume point.
struct Reading {
    std::vector<std::string> places;
    std::string failure;
    std::uint64_t dropped = 0;
    bool early = false;
};

Reading read_from(const std::string& path, std::uint64_t from,
                  std::optional<Records::Start_place> start) {
    Reading reading;
    IO::File file(path, IO::Back_end_choice{IO::Back_end::lz4, false});
    Records::Reader_settings settings;
    settings.start = std::move(start);
    try {
        Records::Record_reader reader(file, std::move(settings));
        reader.placed([&] {
            while (reader.next()) {
                const Records::Record_place& place = reader.get_place();
                if (place.index >= from)
                    reading.places.push_back(std::to_string(place.index) + " " +
                                             std::to_string(place.offset));
                reader.skip_payload();
            }
        });
    } catch (const IO::exception& error) {
        reading.failure = error.what();
        reading.dropped = file.get_dropped();
        reading.early = file.failed_before_resume();
    }
    return reading;
}

class Resumed_frame : public test::Temp_dir_test {};

TEST_F(Resumed_frame, FailsTheFramesChecksAsAReadingFromItsStart) {
    // Frames of less than Unit_decoder::hold_limit: a reading from the start
    // holds all of the frame's bytes until its end, and fails before any
    // record of it; the resumed one fails at its end too, and says so.
    std::vector<test::Bytes> payloads;
    for (unsigned i = 0; i < 3000; ++i) payloads.push_back(test::sample(5 + i % 40, i));
    test::write_file(path("data.rec"), test::records(payloads));
    // The stored offsets of the frame's blocks, from the first at `header`.
    const auto blocks = [](const std::string& bytes, std::size_t header, bool checksums) {
        std::vector<std::size_t> starts;
        for (std::size_t at = header;;) {
            std::uint32_t word = 0;
            for (unsigned i = 0; i < 4; ++i)
                word |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
            if (word == 0) return starts;
            starts.push_back(at);
            at += 4 + (word & 0x7FFFFFFFu) + (checksums ? 4 : 0);
        }
    };
    struct Damage {
        std::string name;
        std::string options;                                     // of lz4, besides -B4096
        std::function<void(std::string&, std::uint64_t)> apply;  // at the checkpoint's block
        std::string error;                                       // in the failure's text
    };
    const auto checksum_flipped = [](std::string& bytes, std::uint64_t) { bytes.back() ^= 1; };
    // The block after the checkpoint's goes: the frame decodes 4 KiB less.
    const auto block_dropped = [&](bool checksums) {
        return [&, checksums](std::string& bytes, std::uint64_t at) {
            const std::size_t header = (static_cast<unsigned char>(bytes[4]) & 0x08) ? 15 : 7;
            const std::vector<std::size_t> starts = blocks(bytes, header, checksums);
            const auto next = std::upper_bound(starts.begin(), starts.end(), at);
            ASSERT_GE(starts.end() - next, 2);
            bytes.erase(*next, *(next + 1) - *next);
        };
    };
    const std::vector<Damage> damages = {
        {"content checksum flipped", "", checksum_flipped, "ERROR_contentChecksum_invalid (18)"},
        {"linked, content checksum flipped", "-BD", checksum_flipped,
         "ERROR_contentChecksum_invalid (18)"},
        {"block checksums, content checksum flipped", "-BX", checksum_flipped,
         "ERROR_contentChecksum_invalid (18)"},
        {"content size, a block dropped", "--content-size --no-frame-crc", block_dropped(false),
         "ERROR_frameSize_wrong (14)"},
        // The size is checked first, as liblz4 does.
        {"content size and checksum, a block dropped", "--content-size -BD -BX",
         block_dropped(true), "ERROR_frameSize_wrong (14)"},
        // Nothing checks the frame: the records run into the data's end.
        {"no checksum, a block dropped", "--no-frame-crc", block_dropped(false),
         "because EOF reached"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        ASSERT_TRUE(test::shell("lz4 -q -c -B4096 " + damage.options + " < '" + path("data.rec") +
                                "' > '" + path("data.lz4") + "'"));
        IO::File file(path("data.lz4"), IO::Back_end_choice{IO::Back_end::lz4, false});
        const Index::Record_index index = Index::build_index(file, path("data.lz4"), 8192);
        file.close();
        const std::uint64_t from = 2500;
        const std::optional<Records::Start_place> start = Index::start_for(index, from);
        ASSERT_TRUE(start);
        ASSERT_TRUE(start->resume.inside);
        std::string bytes = test::read_file(path("data.lz4"));
        ASSERT_NO_FATAL_FAILURE(damage.apply(bytes, start->resume.stored));
        test::write_file(path("data.lz4"), bytes);
        const Reading whole = read_from(path("data.lz4"), start->index, std::nullopt);
        const Reading resumed = read_from(path("data.lz4"), start->index, start);
        EXPECT_EQ(resumed.places, whole.places);
        EXPECT_FALSE(whole.early);
        EXPECT_NE(whole.failure.find(damage.error), std::string::npos) << whole.failure;
        EXPECT_NE(resumed.failure.find(damage.error), std::string::npos) << resumed.failure;
        EXPECT_EQ(resumed.dropped, whole.dropped);
        // A failed check of the frame, whose bytes were all held.
        EXPECT_EQ(resumed.early, damage.error.find("ERROR_") != std::string::npos);
        if (!resumed.early) {
            EXPECT_EQ(resumed.failure, whole.failure);
            EXPECT_GT(resumed.places.size(), 100u);
        }
    }
}

}  // namespace
