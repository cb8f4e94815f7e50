// The places a gzip index resumes at inside a member, which the reading
// finds itself: in members of every kind of deflate block, each checkpoint
// is a block start that zlib finds too, with its window, CRC and size so
// far; where the blocks' headers are longer than a step (dynamic and stored
// blocks) they are the very block starts zlib's own walk would take; a
// reading resumed at any of them delivers the rest and passes the member's
// check; and a build that goes on from one of them finds the places a
// build from the start finds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "index/build_index.h"
#include "index/record_index.h"
#include "io/file.h"
#include "records/record_reader.h"
#include "support.h"

namespace {

using test::Bytes;

constexpr std::uint64_t spacing = 16 << 10;

// Record i: letters that compress about as much as text, or (`noisy`)
// bytes that do not compress.
Bytes payload(std::size_t i, bool noisy) {
    if (noisy) return test::noise(100 + i % 200, i);
    Bytes text;
    std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + 1;
    while (text.size() < 20 + i % 150) {
        state = state * 1103515245u + 12345u;
        text.push_back(static_cast<unsigned char>('a' + (state >> 16) % 26));
    }
    return text;
}

// How a member is deflated: zlib's level and strategy, and a flush every
// `flush` bytes (0: none), which ends a block there: Z_SYNC_FLUSH (an empty
// stored block follows), or with `partial` Z_PARTIAL_FLUSH (an empty block
// of fixed codes follows).
struct Member {
    std::size_t records;
    int level;
    int strategy;
    std::size_t flush;
    bool noisy;
    bool partial = false;
};

Bytes gzip_member(const Bytes& data, const Member& how) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, how.level, Z_DEFLATED, 16 + MAX_WBITS, 8, how.strategy), Z_OK);
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + data.size() / 16 + 64);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const std::size_t piece = how.flush == 0 ? data.size() : how.flush;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        stream.next_in = const_cast<Bytef*>(data.data() + at);
        stream.avail_in = static_cast<uInt>(std::min(piece, data.size() - at));
        const int flush = how.flush == 0 ? Z_NO_FLUSH
                          : how.partial  ? Z_PARTIAL_FLUSH
                                         : Z_SYNC_FLUSH;
        EXPECT_EQ(deflate(&stream, flush), Z_OK);
    }
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A deflate block's start inside a member, as zlib's walk stopping at each
// block's end (Z_BLOCK) sees it.
struct Block_start {
    std::uint64_t decoded;
    std::uint32_t crc;
    std::uint64_t member_size;
    std::string window;
};

// By bit in the stored bytes, and the places zlib's walk would take a
// spacing apart (member starts and block starts), as bits; a member's start
// is its first byte's bit.
struct Walk {
    std::map<std::uint64_t, Block_start> starts;
    std::vector<std::uint64_t> taken;
};

Walk zlib_walk(const Bytes& stored) {
    Walk walk;
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
    stream.next_in = const_cast<Bytef*>(stored.data());
    stream.avail_in = static_cast<uInt>(stored.size());
    Bytes out(256 << 10);
    std::string member;  // decoded so far
    std::uint64_t decoded = 0;
    std::uint64_t next = spacing;
    bool member_start = true;
    while (stream.avail_in > 0) {
        if (member_start && decoded >= next) {
            walk.taken.push_back(8 * (stored.size() - stream.avail_in));
            next = decoded + spacing;
        }
        member_start = false;
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&stream, Z_BLOCK);
        const std::size_t produced = out.size() - stream.avail_out;
        member.append(reinterpret_cast<const char*>(out.data()), produced);
        decoded += produced;
        if (status == Z_STREAM_END) {
            EXPECT_EQ(inflateReset(&stream), Z_OK);
            member.clear();
            member_start = true;
            continue;
        }
        EXPECT_EQ(status, Z_OK);
        if (status != Z_OK) break;
        if ((stream.data_type & 128) == 0 || (stream.data_type & 64) != 0 || member.empty())
            continue;
        const std::uint64_t bit = 8 * (stored.size() - stream.avail_in) - (stream.data_type & 7);
        const std::size_t kept = std::min<std::size_t>(member.size(), 32 << 10);
        walk.starts[bit] = {
            decoded,
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(member.data()),
                                             static_cast<uInt>(member.size()))),
            member.size(), member.substr(member.size() - kept)};
        if (decoded >= next) {
            walk.taken.push_back(bit);
            next = decoded + spacing;
        }
    }
    inflateEnd(&stream);
    return walk;
}

std::uint64_t bit_of(const IO::Resume_point& point) {
    return 8 * point.stored - (point.inside ? point.bits : 0);
}

class Gzip_index : public test::Temp_dir_test {};

TEST_F(Gzip_index, CheckpointsAreBlockStartsThatResume) {
    struct Case {
        const char* name;
        std::vector<Member> members;
        bool every_place;  // the same places as zlib's walk takes
        int inside;        // some of them inside a member: 1, none: 0, either: -1
    };
    const Member dynamic{3000, 6, Z_DEFAULT_STRATEGY, 0, false};
    const std::vector<Case> cases = {
        {"dynamic blocks (gzip -6)", {dynamic}, true, 1},
        {"gzip -1", {{3000, 1, Z_DEFAULT_STRATEGY, 0, false}}, true, 1},
        {"gzip -9", {{3000, 9, Z_DEFAULT_STRATEGY, 0, false}}, true, 1},
        {"stored blocks (level 0)", {{1500, 0, Z_DEFAULT_STRATEGY, 0, false}}, true, 1},
        {"stored blocks of data that does not compress",
         {{1000, 6, Z_DEFAULT_STRATEGY, 0, true}},
         true,
         1},
        // Their 3-bit headers are met only by chance.
        {"fixed codes", {{3000, 6, Z_FIXED, 0, false}}, false, -1},
        {"tiny blocks (a flush every 300 bytes)",
         {{3000, 6, Z_DEFAULT_STRATEGY, 300, false}},
         false,
         1},
        // Where each is met depends on where the calls end.
        {"tiny blocks of fixed codes", {{3000, 6, Z_FIXED, 200, false, true}}, false, 1},
        {"members of one block each",
         std::vector<Member>(4, {100, 6, Z_DEFAULT_STRATEGY, 0, false}), true, 0},
        {"several members", {dynamic, {2000, 9, Z_DEFAULT_STRATEGY, 0, false}, dynamic}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> payloads;
        Bytes stored;
        for (const Member& member : c.members) {
            std::vector<Bytes> own;
            for (std::size_t i = 0; i < member.records; ++i)
                own.push_back(payload(payloads.size() + i, member.noisy));
            const Bytes deflated = gzip_member(test::records(own), member);
            stored.insert(stored.end(), deflated.begin(), deflated.end());
            payloads.insert(payloads.end(), own.begin(), own.end());
        }
        const std::string file = path("data.gz");
        test::write_file(file, stored);
        const auto build = [&](const Index::Record_index* earlier) {
            IO::File opened(file, IO::Back_end_choice{IO::Back_end::gzip, false});
            return Index::build_index(opened, file, spacing, earlier);
        };
        const Index::Record_index index = build(nullptr);
        ASSERT_EQ(index.records, payloads.size());
        const Walk walk = zlib_walk(stored);
        std::vector<std::uint64_t> places;
        std::size_t inside = 0;
        for (std::size_t at = 0; at < index.checkpoints.size(); ++at) {
            const Index::Checkpoint& checkpoint = index.checkpoints[at];
            const auto start = Index::start_for(index, checkpoint.index);
            ASSERT_TRUE(start);
            const IO::Resume_point& resume = start->resume;
            places.push_back(bit_of(resume));
            if (!resume.inside) continue;
            ++inside;
            const auto found = walk.starts.find(bit_of(resume));
            ASSERT_NE(found, walk.starts.end()) << resume.stored << " " << resume.bits;
            EXPECT_EQ(resume.decoded, found->second.decoded);
            EXPECT_EQ(resume.crc, found->second.crc);
            EXPECT_EQ(resume.member_size, found->second.member_size);
            EXPECT_EQ(resume.window, found->second.window);
            // The rest, read from here, and the member's check passed.
            if (at % test::sanitized_stride != 0) continue;
            IO::File opened(file, IO::Back_end_choice{IO::Back_end::gzip, false});
            Records::Reader_settings settings;
            settings.start = start;
            Records::Record_reader reader(opened, std::move(settings));
            std::size_t next = checkpoint.index;
            reader.placed([&] {
                while (reader.next()) {
                    Bytes got(reader.get_place().length);
                    reader.read_payload(got.data());
                    ASSERT_LT(next, payloads.size());
                    EXPECT_EQ(got, payloads[next]) << next;
                    ++next;
                }
            });
            EXPECT_EQ(next, payloads.size());
        }
        if (c.every_place) {
            // All but those no record starts after; the index may end with
            // the last place a record follows, spaced or not.
            if (!places.empty() &&
                std::find(walk.taken.begin(), walk.taken.end(), places.back()) == walk.taken.end())
                places.pop_back();
            std::vector<std::uint64_t> expected = walk.taken;
            expected.resize(std::min(expected.size(), places.size()));
            EXPECT_EQ(places, expected);
            EXPECT_GE(places.size() + 1, walk.taken.size());
        }
        if (c.inside >= 0) {
            EXPECT_EQ(inside > 0, c.inside == 1) << inside;
        }
        // Going on from any checkpoint finds the same places again.
        for (std::size_t kept = 1; kept <= index.checkpoints.size(); kept += 3) {
            Index::Record_index earlier = index;
            earlier.checkpoints.resize(kept);
            EXPECT_EQ(Index::encode(build(&earlier)), Index::encode(index)) << kept;
        }
    }
}

}  // namespace
