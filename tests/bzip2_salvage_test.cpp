// The bzip2 reader in salvage mode: damaged files deliver exactly the bytes of
// the blocks that survived, in order, with a gap for each damaged stretch,
// the same whatever the number of threads.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "bzip2_builder.h"
#include "bzip2_reference.h"
#include "io/byte_source.h"
#include "io/bzip2/block.h"
#include "io/bzip2/decoder.h"
#include "io/bzip2/format.h"
#include "io/bzip2/splitter.h"
#include "io/gap.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;
using test::concat;
using test::text;
namespace bz = IO::bzip2;

const unsigned thread_counts[] = {0, 1, 2, 8};

// Records of text and noise: compresses to about a third, with varied tables.
Bytes data(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes payload(random() % 200);
        const bool noisy = random() % 4 == 0;
        for (std::size_t k = 0; k < payload.size(); ++k)
            payload[k] = noisy ? static_cast<unsigned char>(random())
                               : static_cast<unsigned char>(
                                     static_cast<unsigned char>("salvage-log "[k % 12]) + i % 5);
        payloads.push_back(payload);
    }
    return test::records(payloads);
}

// A block of the clean file: its bits and what it decodes to.
struct Block {
    std::uint64_t start;  // first bit (of its magic)
    std::uint64_t end;    // the bit after its last
    Bytes bytes;
    bool first_in_stream;  // right after a stream header
};

// The blocks of a clean file, from decoding each on its own.
std::vector<Block> block_map(const Bytes& file) {
    std::vector<Block> blocks;
    bz::Decoder_memory memory;
    bz::Splitter splitter([&](bz::Segment&& segment) {
        if (segment.kind != bz::Segment::Kind::block) return;
        bz::Block decoded = bz::decode_block(segment, bz::max_level, memory);
        EXPECT_TRUE(decoded.ok) << "block at bit " << segment.start;
        Bytes bytes(decoded.output.size());
        decoded.output.read(bytes.data(), bytes.size());
        const bool first = segment.start % 8 == 0 && segment.start >= 32 &&
                           bz::header_level(file.data() + segment.start / 8 - 4) > 0;
        blocks.push_back({segment.start, segment.end, std::move(bytes), first});
    });
    splitter.feed(file.data(), file.size());
    splitter.finish(0);
    return blocks;
}

// Stored bytes [from, to) replaced by `with`.
struct Splice {
    std::size_t from;
    std::size_t to;
    Bytes with;
};

Bytes apply(const Bytes& file, const std::vector<Splice>& splices) {
    Bytes out;
    std::size_t at = 0;
    for (const Splice& splice : splices) {
        out.insert(out.end(), file.begin() + static_cast<long>(at),
                   file.begin() + static_cast<long>(splice.from));
        out.insert(out.end(), splice.with.begin(), splice.with.end());
        at = splice.to;
    }
    out.insert(out.end(), file.begin() + static_cast<long>(at), file.end());
    return out;
}

bool bit(const Bytes& bytes, std::uint64_t at) {
    return (bytes[at / 8] >> (7 - at % 8)) & 1;
}

// Whether the bits [start, end) of `file` decode as a block to `bytes`.
bool decodes_to(const Bytes& file, std::uint64_t start, std::uint64_t end, const Bytes& bytes) {
    bz::Segment segment;
    segment.kind = bz::Segment::Kind::block;
    segment.start = start;
    segment.end = end;
    segment.at_magic = true;
    segment.bytes.assign(file.begin() + static_cast<long>(segment.first_byte()),
                         file.begin() + static_cast<long>(segment.end_byte()));
    bz::Decoder_memory memory;
    bz::Block block = bz::decode_block(segment, bz::max_level, memory);
    Bytes decoded(block.output.size());
    block.output.read(decoded.data(), decoded.size());
    return block.ok && decoded == bytes;
}

// Where a block of the clean file lies in the damaged one, when all its bits
// are there, unchanged or changed where they do not alter what it decodes to
// (a table entry no symbol uses).
std::optional<std::uint64_t> moved_to(const Block& block, const Bytes& clean,
                                      const std::vector<Splice>& splices, const Bytes& damaged) {
    std::int64_t shift = 0;
    const std::uint64_t first = block.start / 8;
    const std::uint64_t last = (block.end - 1) / 8;
    for (const Splice& splice : splices) {
        if (splice.to <= first) {
            shift += static_cast<std::int64_t>(splice.with.size()) -
                     static_cast<std::int64_t>(splice.to - splice.from);
        } else if (splice.from <= last && splice.with.size() != splice.to - splice.from) {
            return std::nullopt;
        }
    }
    const std::uint64_t start = block.start + static_cast<std::uint64_t>(shift * 8);
    if ((start + block.end - block.start + 7) / 8 > damaged.size()) return std::nullopt;
    for (std::uint64_t k = 0; k < block.end - block.start; ++k) {
        if (bit(clean, block.start + k) != bit(damaged, start + k)) {
            if (decodes_to(damaged, start, start + block.end - block.start, block.bytes))
                return start;
            return std::nullopt;
        }
    }
    return start;
}

struct Salvaged {
    Bytes bytes;
    std::vector<std::size_t> gap_at;  // bytes delivered before each gap
    std::vector<IO::Gap> gaps;
};

bool same(const std::vector<IO::Gap>& a, const std::vector<IO::Gap>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.from == y.from && x.to == y.to && x.reason == y.reason &&
               x.record_start == y.record_start;
    });
}

std::string describe(const std::vector<IO::Gap>& gaps) {
    std::string out;
    for (const IO::Gap& gap : gaps)
        out += "[" + std::to_string(gap.from) + "-" + std::to_string(gap.to) + " " + gap.reason +
               (gap.record_start ? " stream" : "") + "] ";
    return out;
}

Salvaged salvage(const Bytes& file, unsigned threads, std::size_t request = 65536) {
    Salvaged got;
    test::Memory_decoder reader(file, IO::Back_end::bzip2);
    reader.decoder->set_threads(threads);
    EXPECT_TRUE(reader.decoder->set_salvage(false));
    Bytes buffer(request);
    for (;;) {
        const std::size_t n = reader.read(buffer.data(), buffer.size());
        got.bytes.insert(got.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        if (n == buffer.size()) continue;
        IO::Gap gap;
        if (!reader.decoder->take_gap(gap)) break;
        got.gap_at.push_back(got.bytes.size());
        got.gaps.push_back(gap);
    }
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 0u);
    IO::Gap none;
    EXPECT_FALSE(reader.decoder->take_gap(none));
    EXPECT_EQ(reader.decoder->get_input_offset(), file.size());
    return got;
}

// Whether libbz2 alone reads the file to a clean end.
bool strict_reads(const Bytes& file) {
    return test::bzip2_reference(file.data(), file.size()).code == BZ_OK;
}

// Salvages `damaged` with every thread count and checks it against the
// blocks of `clean` that the splices left whole: their bytes in order and
// nothing else, each gap where the delivered bytes break, resuming at the
// next whole block (or its stream's header).
Salvaged check(const std::string& name, const Bytes& clean, const std::vector<Splice>& splices,
               const std::vector<unsigned>& counts = {std::begin(thread_counts),
                                                      std::end(thread_counts)}) {
    SCOPED_TRACE(name);
    const std::vector<Block> blocks = block_map(clean);
    const Bytes damaged = apply(clean, splices);
    struct Kept {
        const Block* block;
        std::uint64_t start;  // in the damaged file
    };
    std::vector<Kept> kept;
    Bytes expected;
    for (const Block& block : blocks) {
        const std::optional<std::uint64_t> start = moved_to(block, clean, splices, damaged);
        if (!start) continue;
        kept.push_back({&block, *start});
        expected.insert(expected.end(), block.bytes.begin(), block.bytes.end());
    }

    const Salvaged got = salvage(damaged, counts[0]);
    EXPECT_TRUE(got.bytes == expected)
        << got.bytes.size() << " bytes, " << expected.size() << " expected; " << describe(got.gaps);
    // Damage that reading without salvage finds is a gap, and only that.
    EXPECT_EQ(got.gaps.empty(), strict_reads(damaged)) << describe(got.gaps);

    std::uint64_t previous_to = 0;
    for (std::size_t i = 0; i < got.gaps.size(); ++i) {
        const IO::Gap& gap = got.gaps[i];
        SCOPED_TRACE(describe({gap}));
        EXPECT_LE(gap.from, gap.to);
        EXPECT_LE(gap.to, damaged.size());
        EXPECT_GE(gap.from, previous_to);
        EXPECT_FALSE(gap.reason.empty());
        previous_to = gap.to;
        // The blocks before the gap were delivered before it; the one after
        // it begins at its end, or a stream header does there.
        std::size_t before = 0;
        const Kept* next = nullptr;
        const Kept* last = nullptr;
        for (const Kept& k : kept) {
            if (k.start < gap.to * 8) {
                before += k.block->bytes.size();
                last = &k;
            } else if (next == nullptr) {
                next = &k;
            }
        }
        EXPECT_EQ(got.gap_at[i], before);
        if (last != nullptr) {
            EXPECT_GE(gap.from, (last->start + last->block->end - last->block->start) / 8);
        }
        if (next == nullptr) {
            EXPECT_EQ(gap.to, damaged.size());
        } else if (gap.record_start) {
            EXPECT_TRUE(next->block->first_in_stream);
            EXPECT_EQ(gap.to * 8 + 32, next->start);
        } else {
            EXPECT_EQ(gap.to, next->start / 8);
        }
    }

    for (const unsigned threads : counts) {
        if (threads == counts[0] && counts.size() == 1) break;
        const Salvaged again = salvage(damaged, threads, threads == 2 ? 1000 : 65536);
        EXPECT_TRUE(again.bytes == got.bytes) << threads << " threads";
        EXPECT_TRUE(same(again.gaps, got.gaps)) << threads << " threads: " << describe(again.gaps)
                                                << "instead of " << describe(got.gaps);
    }
    return got;
}

Splice flip(std::uint64_t at, const Bytes& file) {
    return {at / 8, at / 8 + 1, {static_cast<unsigned char>(file[at / 8] ^ (0x80 >> (at % 8)))}};
}

// Three streams: level 1 blocks of about 100 kB, small blocks, then level 1 again.
class Bzip2_salvage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clean = new Bytes(concat({test::compress(data(3000, 1), 1),
                                  test::compress_blocks({data(20, 2), data(40, 3), data(10, 4),
                                                         data(60, 5), data(30, 6)}),
                                  test::compress(data(2200, 7), 1)}));
        blocks = new std::vector<Block>(block_map(*clean));
        for (std::size_t i = 0; i < blocks->size(); ++i)
            if ((*blocks)[i].first_in_stream) streams.push_back(i);
    }
    static void TearDownTestSuite() {
        delete clean;
        delete blocks;
    }
    static const Bytes* clean;
    static const std::vector<Block>* blocks;
    static std::vector<std::size_t> streams;  // the first block of each stream

    const Block& block(std::size_t i) const { return (*blocks)[i]; }
    // A bit inside block i's compressed data, `fraction` of the way in.
    std::uint64_t inside(std::size_t i, double fraction) const {
        const std::uint64_t data_start = block(i).start + 80;
        return data_start + static_cast<std::uint64_t>(
                                static_cast<double>(block(i).end - data_start) * fraction);
    }
    // The byte where the stream header before block i begins.
    std::size_t header_of(std::size_t i) const { return block(i).start / 8 - 4; }
};

const Bytes* Bzip2_salvage::clean = nullptr;
const std::vector<Block>* Bzip2_salvage::blocks = nullptr;
std::vector<std::size_t> Bzip2_salvage::streams;

TEST_F(Bzip2_salvage, TheFileHasStreamsOfSeveralBlocks) {
    ASSERT_GE(blocks->size(), 11u);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_GE(streams[1], 2u);
    EXPECT_GE(streams[2] - streams[1], 5u);
    Bytes all;
    for (const Block& b : *blocks) all.insert(all.end(), b.bytes.begin(), b.bytes.end());
    EXPECT_TRUE(all == test::bzip2_reference(clean->data(), clean->size()).bytes);
    // A clean file reads as without salvage, with no gap.
    const Salvaged got = check("clean", *clean, {});
    EXPECT_TRUE(got.gaps.empty());
}

// Damage of every kind, anywhere: only whole blocks are delivered, and all of
// them.
TEST_F(Bzip2_salvage, DeliversExactlyTheBlocksThatSurvive) {
    const Bytes& file = *clean;
    const std::size_t n = blocks->size();
    const std::size_t second = streams[1];
    const std::size_t third = streams[2];
    std::mt19937 random(11);
    auto noise = [&](std::size_t size) {
        Bytes bytes(size);
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
        return bytes;
    };
    std::vector<std::pair<std::string, std::vector<Splice>>> cases = {
        {"flip in every other block",
         {flip(inside(0, 0.5), file), flip(inside(2, 0.1), file), flip(inside(4, 0.9), file),
          flip(inside(6, 0.3), file), flip(inside(8, 0.6), file), flip(inside(10, 0.2), file)}},
        {"flips in consecutive blocks",
         {flip(inside(3, 0.5), file), flip(inside(4, 0.5), file), flip(inside(5, 0.5), file)}},
        {"flip in a block magic", {flip(block(1).start + 20, file)}},
        {"flip in the first block's magic", {flip(block(0).start + 3, file)}},
        {"flip in a block CRC", {flip(block(5).start + 60, file)}},
        {"flip in a stream's end magic", {flip(block(second - 1).end + 10, file)}},
        {"flip in a stream's CRC", {flip(block(second - 1).end + 60, file)}},
        {"flip in a stream header", {flip(block(third).start - 30, file)}},
        {"flip in the first stream header", {flip(2, file)}},
        {"cut inside a block", {{inside(1, 0.3) / 8, inside(1, 0.6) / 8, {}}}},
        {"cut across a block boundary", {{inside(6, 0.8) / 8, inside(7, 0.2) / 8, {}}}},
        {"cut across a stream boundary",
         {{inside(third - 1, 0.5) / 8, inside(third, 0.5) / 8, {}}}},
        {"cut of whole blocks", {{block(5).start / 8 + 1, block(7).start / 8 + 1, {}}}},
        {"overwritten inside a block",
         {{inside(2, 0.4) / 8, inside(2, 0.4) / 8 + 300, noise(300)}}},
        {"zeros across blocks",
         {{inside(4, 0.9) / 8, inside(6, 0.1) / 8,
           Bytes(inside(6, 0.1) / 8 - inside(4, 0.9) / 8, 0)}}},
        {"overwritten across streams",
         {{inside(n - 3, 0.7) / 8, inside(n - 2, 0.3) / 8,
           noise(inside(n - 2, 0.3) / 8 - inside(n - 3, 0.7) / 8)}}},
        {"flip then truncated",
         {flip(inside(1, 0.5), file), {inside(9, 0.5) / 8, file.size(), {}}}},
        {"truncated inside a block", {{inside(n - 1, 0.5) / 8, file.size(), {}}}},
        {"truncated inside a block header", {{block(n - 1).start / 8 + 5, file.size(), {}}}},
        {"truncated after the last block", {{file.size() - 9, file.size(), {}}}},
        {"truncated inside a stream header", {{header_of(third) + 2, file.size(), {}}}},
        {"garbage after the end", {{file.size(), file.size(), text("not a stream")}}},
        {"zeros after the end", {{file.size(), file.size(), Bytes(512, 0)}}},
        {"header after the end", {{file.size(), file.size(), text("BZh9")}}},
        {"garbage before the start", {{0, 0, text("junk")}}},
        {"garbage between streams", {{header_of(second), header_of(second), noise(700)}}},
        {"flip and garbage after the end",
         {flip(inside(n - 1, 0.5), file), {file.size(), file.size(), noise(40)}}},
    };
    // Single flips at positions spread over the whole file.
    for (std::uint64_t at = 17; at < file.size() * 8; at += file.size() * 8 / 23)
        cases.push_back({"flip at bit " + std::to_string(at), {flip(at, file)}});
    for (const auto& [name, splices] : cases) check(name, file, splices);
}

// Every single-bit flip and every cut of a small file of two streams of
// small blocks, in shards. Thread counts take turns to keep the sweep short.
// Under the sanitizers, where the whole sweep takes six minutes, every
// seventh.
class Bzip2_salvage_sweep : public ::testing::TestWithParam<unsigned> {};

TEST_P(Bzip2_salvage_sweep, EveryBitFlipAndEveryCut) {
#ifdef RECDUMP_SANITIZED
    constexpr std::size_t stride = 7;
#else
    constexpr std::size_t stride = 1;
#endif
    const test::Sweep_shard shard{GetParam(), 8, stride};
    const Bytes file = concat({test::compress_blocks({data(3, 1), data(4, 2), data(2, 3)}),
                               test::compress_blocks({data(5, 4), data(3, 5)})});
    ASSERT_EQ(block_map(file).size(), 5u);
    std::size_t turn = 0;
    // The cuts are the first cases, then one case per bit.
    for (std::size_t size = 0; size < file.size(); ++size) {
        if (!shard.takes(size)) continue;
        check("cut at " + std::to_string(size), file, {{size, file.size(), {}}},
              {thread_counts[turn++ % 4]});
    }
    for (std::uint64_t at = 0; at < file.size() * 8; ++at) {
        if (!shard.takes(file.size() + at)) continue;
        check("flip at bit " + std::to_string(at), file, {flip(at, file)},
              {thread_counts[turn++ % 4]});
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Bzip2_salvage_sweep, ::testing::Range(0u, 8u));

// The gaps themselves, for one kind of damage each.
TEST_F(Bzip2_salvage, GapsSayWhatWasPassedOver) {
    const Bytes& file = *clean;
    const std::size_t n = blocks->size();
    const std::size_t size = file.size();
    const std::size_t second = streams[1];
    const std::size_t k = second + 2;  // a block in the middle of a stream
    auto byte = [](std::uint64_t bit) { return static_cast<std::size_t>(bit / 8); };
    struct Case {
        std::string name;
        std::vector<Splice> splices;
        std::vector<IO::Gap> gaps;
    };
    const Case cases[] = {
        {"bad block CRC",
         {flip(block(k).start + 60, file)},
         {{byte(block(k).start), byte(block(k + 1).start), "bad block CRC", false}}},
        {"damaged block data",
         {{byte(inside(k, 0.5)), byte(inside(k, 0.5)) + 1, {0xff}}},
         {{byte(block(k).start), byte(block(k + 1).start), "bad block CRC", false}}},
        // An impossible origin pointer: refused before any output.
        {"undecodable block",
         {{byte(block(k).start + 80), byte(block(k).start + 80) + 4, {0xff, 0xff, 0xff, 0xff}}},
         {{byte(block(k).start), byte(block(k + 1).start), "damaged block", false}}},
        // The block before a damaged magic is whole: the gap begins where it
        // ends.
        {"damaged magic",
         {flip(block(k).start + 20, file)},
         {{byte(block(k - 1).end), byte(block(k + 1).start), "damaged block", false}}},
        {"damaged stream header",
         {{header_of(second), header_of(second) + 1, text("b")}},
         {{header_of(second), byte(block(second).start), "damaged stream header", false}}},
        {"bad stream CRC",
         {flip(block(second - 1).end + 60, file)},
         {{byte(block(second - 1).end), header_of(second), "bad stream CRC", true}}},
        {"lost block and stream end",
         {flip(inside(second - 1, 0.5), file)},
         {{byte(block(second - 1).start), header_of(second), "bad block CRC", true}}},
        {"truncated inside a block",
         {{byte(inside(n - 1, 0.5)), size, {}}},
         {{byte(block(n - 1).start), byte(inside(n - 1, 0.5)), "data ends inside a block", false}}},
        {"truncated inside a stream header",
         {{header_of(second) + 2, size, {}}},
         {{header_of(second), header_of(second) + 2, "data ends inside a stream header", false}}},
        {"trailing garbage",
         {{size, size, text("not a stream")}},
         {{size, size + 12, "bytes after the last stream that are not a stream", false}}},
        {"garbage before the start",
         {{0, 0, text("junk")}},
         {{0, 4, "damaged stream header", true}}},
        {"empty", {{0, size, {}}}, {{0, 0, "data ends inside a stream header", false}}},
    };
    for (const Case& c : cases) {
        const Salvaged got = check(c.name, file, c.splices);
        EXPECT_TRUE(same(got.gaps, c.gaps))
            << c.name << ": " << describe(got.gaps) << "instead of " << describe(c.gaps);
    }
}

// Damage is passed over, but a source that fails is no damage: the reading
// still ends with the error, in a block or where a stream would begin.
TEST_F(Bzip2_salvage, ReadErrorsStillThrow) {
    Bytes damaged = *clean;
    damaged[static_cast<std::size_t>(inside(1, 0.5) / 8)] ^= 0x08;
    struct Case {
        std::size_t good;  // bytes before the failure
        std::size_t gaps;  // closed before it
    };
    const Case cases[] = {
        {static_cast<std::size_t>(inside(2, 0.5) / 8), 0},  // looking for a block
        {static_cast<std::size_t>(inside(streams[1] + 2, 0.5) / 8), 1},
        {header_of(streams[1]), 1},
    };
    for (const auto& [good, want_gaps] : cases) {
        for (const unsigned threads : thread_counts) {
            test::Failing_source source(damaged, good);
            bz::Decoder decoder(source);
            decoder.set_threads(threads);
            ASSERT_TRUE(decoder.set_salvage(false));
            std::size_t gaps = 0;
            std::string error;
            try {
                Bytes buffer(65536);
                for (;;) {
                    if (decoder.read(buffer.data(), buffer.size()) == buffer.size()) continue;
                    IO::Gap gap;
                    if (!decoder.take_gap(gap)) break;
                    ++gaps;
                }
            } catch (const System::exception& failure) {
                error = failure.what();
            }
            EXPECT_NE(error.find("BZ_IO_ERROR"), std::string::npos) << good << " " << threads;
            EXPECT_EQ(gaps, want_gaps) << good << " " << threads;
        }
    }
}

// Salvage is asked before reading; once reading began, the mode stays.
TEST_F(Bzip2_salvage, AskedBeforeTheFirstRead) {
    Bytes damaged = *clean;
    damaged[static_cast<std::size_t>(inside(0, 0.5) / 8)] ^= 0x10;
    test::Memory_decoder reader(damaged, IO::Back_end::bzip2);
    unsigned char byte;
    EXPECT_THROW(reader.read(&byte, 1), System::exception);
    EXPECT_FALSE(reader.decoder->set_salvage(false));
}

}  // namespace
