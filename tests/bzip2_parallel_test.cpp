// The parallel bzip2 reader against libbz2 read alone: the same bytes, only
// bytes that passed their block's check, the same end and the same error
// code, whatever the number of threads.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "bzip2_builder.h"
#include "bzip2_reference.h"
#include "io/bzip2/decoder.h"
#include "io/bzip2/format.h"
#include "io/bzip2/pipeline.h"
#include "io/bzip2/splitter.h"
#include "io/descriptor_source.h"
#include "io/file.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;
namespace bz = IO::bzip2;

const unsigned thread_counts[] = {0, 1, 2, 3, 8};

using test::compress;
using test::compress_blocks;
using test::concat;
using test::noise;
using test::text;

const char text_pattern[] = "event-log-";

// Records of several kinds (noise, runs, text), so that blocks hold varied
// Huffman tables.
Bytes varied(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = random() % 300;
        Bytes payload(size);
        switch (random() % 3) {
            case 0:
                for (unsigned char& byte : payload) byte = static_cast<unsigned char>(random());
                break;
            case 1:
                std::fill(payload.begin(), payload.end(), static_cast<unsigned char>(random() % 4));
                break;
            default:
                for (std::size_t k = 0; k < size; ++k)
                    payload[k] = static_cast<unsigned char>(
                        static_cast<std::size_t>(text_pattern[k % 10]) + i % 3);
        }
        payloads.push_back(payload);
    }
    return test::records(payloads);
}

// The bytes a reader delivers before it ends, and how it ends: empty for a
// clean end, else what() of its failure.
struct Outcome {
    Bytes bytes;
    std::string error;
};

// Reads in requests of 4096 bytes while `expected` bytes allow, then of one
// byte, which makes every byte delivered before the end visible.
Outcome read_all(const Bytes& stored, unsigned threads, std::size_t expected) {
    Outcome outcome;
    test::Memory_decoder file(stored, IO::Back_end::bzip2);
    file.decoder->set_threads(threads);
    try {
        unsigned char buffer[4096];
        while (outcome.bytes.size() + sizeof buffer <= expected &&
               file.read(buffer, sizeof buffer) == sizeof buffer)
            outcome.bytes.insert(outcome.bytes.end(), buffer, buffer + sizeof buffer);
        while (file.read(buffer, 1) == 1) outcome.bytes.push_back(buffer[0]);
    } catch (const System::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// Salvaging: the bytes delivered and the gaps met, as "from-to reason" in
// order, whatever the request size.
struct Salvaged {
    Bytes bytes;
    std::vector<std::string> gaps;
};

Salvaged salvage_all(IO::File& file) {
    Salvaged got;
    EXPECT_TRUE(file.set_salvage());
    unsigned char buffer[4096];
    for (;;) {
        const std::size_t n = file.read_some(buffer, sizeof buffer);
        got.bytes.insert(got.bytes.end(), buffer, buffer + n);
        if (n == sizeof buffer) continue;
        IO::Gap gap;
        if (!file.take_gap(gap)) return got;
        got.gaps.push_back(std::to_string(gap.from) + "-" + std::to_string(gap.to) + " " +
                           gap.reason);
    }
}

Salvaged salvage_all(const Bytes& stored, unsigned threads) {
    const auto file = test::memory_file(stored, IO::Back_end::bzip2);
    file->set_threads(threads);
    return salvage_all(*file);
}

std::string code_text(int code) {
    switch (code) {
        case BZ_OK:
            return "";
        case BZ_DATA_ERROR:
            return "-4: BZ_DATA_ERROR";
        case BZ_DATA_ERROR_MAGIC:
            return "-5: BZ_DATA_ERROR_MAGIC";
        case BZ_UNEXPECTED_EOF:
            return "-7: BZ_UNEXPECTED_EOF";
        default:
            return std::to_string(code);
    }
}

// The outcome libbz2 alone gives, for a last request of one byte.
Outcome expected(const Bytes& file) {
    const test::Bzip2_reference reference = test::bzip2_reference(file.data(), file.size());
    Outcome outcome{reference.bytes, ""};
    if (reference.code != BZ_OK)
        outcome.error =
            "[IO::bzip2::File::read()] - Error: [IO error] - Description: [Cannot read the amount "
            "of data requested. Read 0B out of 1B requested. Error bz2: " +
            code_text(reference.code) + "]";
    return outcome;
}

class Bzip2_parallel : public test::Temp_dir_test {
protected:
    // Reads `file` with every thread count and compares with libbz2 alone.
    void check(const std::string& name, const Bytes& file, const std::vector<unsigned>& counts) {
        const Outcome want = expected(file);
        for (const unsigned threads : counts) {
            const Outcome got = read_all(file, threads, want.bytes.size());
            EXPECT_TRUE(got.bytes == want.bytes)
                << name << " with " << threads << " threads: " << got.bytes.size() << " bytes, "
                << want.bytes.size() << " expected";
            EXPECT_EQ(got.error, want.error) << name << " with " << threads << " threads";
        }
    }
    void check(const std::string& name, const Bytes& file) {
        check(name, file, {std::begin(thread_counts), std::end(thread_counts)});
    }
};

// The block magic inside a block's own data: a block whose bytes are exactly
// the ones its symbol map lists as 0x3141, 0x5926, 0x5359 carries the magic
// in that map, 105 bits after its start. The end-of-stream magic likewise
// (0x1772, 0x4538, 0x5090).
Bytes with_symbol_map(const unsigned (&map)[3], std::size_t size, unsigned seed) {
    Bytes alphabet;
    std::size_t listed = 0;
    for (unsigned group = 0; group < 16; ++group) {
        if ((map[0] & (0x8000u >> group)) == 0) continue;
        // Groups past the two listed need some byte: their first.
        const unsigned bits = listed < 2 ? map[1 + listed] : 0x8000u;
        ++listed;
        for (unsigned k = 0; k < 16; ++k)
            if (bits & (0x8000u >> k))
                alphabet.push_back(static_cast<unsigned char>(group * 16 + k));
    }
    // No run of four equal bytes, whose length byte would join the map.
    std::mt19937 random(seed);
    Bytes bytes;
    while (bytes.size() < size) {
        const unsigned char byte = alphabet[random() % alphabet.size()];
        const std::size_t n = bytes.size();
        if (n >= 3 && bytes[n - 1] == byte && bytes[n - 2] == byte && bytes[n - 3] == byte)
            continue;
        bytes.push_back(byte);
    }
    return bytes;
}

const unsigned block_magic_map[3] = {0x3141, 0x5926, 0x5359};
const unsigned end_magic_map[3] = {0x1772, 0x4538, 0x5090};

// Where the splitter finds magics in a file.
std::vector<std::pair<bz::Segment::Kind, std::uint64_t>> magics(const Bytes& file) {
    std::vector<std::pair<bz::Segment::Kind, std::uint64_t>> found;
    bz::Splitter splitter([&](bz::Segment&& segment) {
        if (segment.kind != bz::Segment::Kind::other)
            found.emplace_back(segment.kind, segment.start);
    });
    splitter.feed(file.data(), file.size());
    splitter.finish(0);
    return found;
}

TEST(Bzip2_format, BytesWithAnyCrc) {
    for (const std::uint32_t crc : {0u, 1u, 0xffffffffu, 0x31415926u, 0x80000000u}) {
        for (const std::size_t size : {std::size_t{4}, std::size_t{5}, std::size_t{17}}) {
            const Bytes bytes = bz::bytes_with_crc(crc, size);
            ASSERT_EQ(bytes.size(), size);
            EXPECT_EQ(bz::block_crc(bytes.data(), bytes.size()), crc) << crc << " " << size;
        }
    }
    // libbz2's own CRC of a block, as the block stores it.
    const Bytes data = text("hello, hello");
    const Bytes stream = compress(data, 9);
    EXPECT_EQ(bz::read_bits(stream.data(), 32 + 48, 32), bz::block_crc(data.data(), data.size()));
}

// Whatever the pieces it is fed in, the splitter cuts at every magic at any
// bit offset, and its segments are the whole file.
TEST(Bzip2_splitter, CutsAtEveryMagicAndCoversTheFile) {
    Bytes file;
    bz::Bit_writer writer(file);
    std::mt19937 random(3);
    std::vector<std::pair<bz::Segment::Kind, std::uint64_t>> placed;
    for (unsigned i = 0; i < 40; ++i) {
        // Random bits between magics; some magics overlap the one before.
        const auto gap = i % 7 == 3 ? 0 : 1 + random() % 90;
        for (unsigned k = 0; k < gap; ++k) writer.put(random() & 1, 1);
        const bool end = i % 3 == 0;
        placed.emplace_back(end ? bz::Segment::Kind::end : bz::Segment::Kind::block, writer.size());
        writer.put(end ? bz::end_magic : bz::block_magic, bz::magic_bits);
    }
    writer.put(0x5a, 8);
    ASSERT_EQ(magics(file), placed);

    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, file.size()}) {
        std::vector<bz::Segment> segments;
        bz::Splitter splitter(
            [&](bz::Segment&& segment) { segments.push_back(std::move(segment)); });
        for (std::size_t at = 0; at < file.size(); at += piece)
            splitter.feed(file.data() + at, std::min(piece, file.size() - at));
        splitter.finish(0);
        ASSERT_EQ(segments.size(), placed.size() + 1) << piece;
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const bz::Segment& segment = segments[i];
            EXPECT_EQ(segment.start, at);
            EXPECT_EQ(segment.last, i + 1 == segments.size());
            EXPECT_EQ(segment.at_magic, !segment.last);
            EXPECT_TRUE(std::equal(segment.bytes.begin(), segment.bytes.end(),
                                   file.begin() + static_cast<long>(segment.first_byte())));
            EXPECT_EQ(segment.bytes.size(), segment.end_byte() - segment.first_byte());
            at = segment.end;
        }
        EXPECT_EQ(at, file.size() * 8);
    }
}

TEST(Bzip2_splitter, StretchWithoutMagicIsCut) {
    const Bytes zeros(5 << 20, 0);
    std::vector<bz::Segment> segments;
    bz::Splitter splitter([&](bz::Segment&& segment) { segments.push_back(std::move(segment)); });
    splitter.feed(zeros.data(), zeros.size());
    splitter.finish(0);
    ASSERT_GE(segments.size(), 3u);
    std::uint64_t at = 0;
    for (const bz::Segment& segment : segments) {
        EXPECT_EQ(segment.start, at);
        EXPECT_LE(segment.end - segment.start, bz::Splitter::max_segment_bits);
        EXPECT_EQ(segment.kind, bz::Segment::Kind::other);
        at = segment.end;
    }
    EXPECT_EQ(at, zeros.size() * 8);
}

TEST(Bzip2_splitter, BlocksCarryTheLevelOfTheirStream) {
    const Bytes file = concat({compress_blocks({text("one"), text("two")}, 1),
                               compress_blocks({text("three")}, 7), compress(text("four"), 9)});
    std::vector<int> levels;
    bz::Splitter splitter([&](bz::Segment&& segment) {
        if (segment.kind == bz::Segment::Kind::block) levels.push_back(segment.level);
    });
    splitter.feed(file.data(), file.size());
    splitter.finish(0);
    EXPECT_EQ(levels, (std::vector<int>{1, 1, 7, 9}));
}

// Files as bzip2, pbzip2, lbzip2, cat and damage make them: the same bytes
// and the same end as libbz2 alone, with any number of threads.
TEST_F(Bzip2_parallel, SameAsLibbz2Alone) {
    const Bytes data = varied(1500, 1);  // three level 1 blocks
    const Bytes one = compress(data, 1);
    ASSERT_GE(magics(one).size(), 3u);  // blocks and the end
    const Bytes nine = compress(data, 9);
    const Bytes blocks =
        compress_blocks({varied(40, 2), varied(30, 3), noise(2000, 4), varied(50, 5)}, 3);
    const Bytes empty_stream = compress({}, 9);
    test::write_file(path("data"), data);
    ASSERT_TRUE(test::shell(
        "cd " + dir +
        " && pbzip2 -b1 -p2 -c < data > data.pbz && lbzip2 -1 -n2 -c < data > data.lbz"));
    const Bytes pbzip2 = text(test::read_file(path("data.pbz")));
    const Bytes lbzip2 = text(test::read_file(path("data.lbz")));
    const Bytes mixed = concat({compress(Bytes(data.begin(), data.begin() + 150000), 1),
                                compress(Bytes(data.begin() + 150000, data.end()), 9)});

    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"level1.bz2", one},
        {"level9.bz2", nine},
        {"small-blocks.bz2", blocks},
        {"pbzip2.bz2", pbzip2},
        {"lbzip2.bz2", lbzip2},
        {"levels-1-9.bz2", mixed},
        {"empty-streams.bz2", concat({empty_stream, blocks, empty_stream, empty_stream})},
        {"garbage.bz2", concat({blocks, text("garbage")})},
        {"zero-padding.bz2", concat({pbzip2, Bytes(100, 0)})},
        {"trailing-B.bz2", concat({blocks, text("B")})},
        {"trailing-BZh9.bz2", concat({blocks, text("BZh9")})},
        {"trailing-BZh0.bz2", concat({blocks, text("BZh0")})},
        {"header-only.bz2", text("BZh9")},
        {"header-then-junk.bz2", text("BZh91AY&SY")},
        {"empty.bz2", {}},
        {"not-bzip2.bz2", text("not bzip2 at all")},
    };
    const std::pair<const char*, const Bytes*> to_cut[] = {
        {"level1", &one}, {"pbzip2", &pbzip2}, {"levels-1-9", &mixed}, {"small-blocks", &blocks}};
    for (const auto& [stem, file] : to_cut) {
        for (const std::size_t cut : {file->size() / 10, file->size() / 2, file->size() - 11,
                                      file->size() - 5, file->size() - 1})
            check(std::string(stem) + "-cut-" + std::to_string(cut) + ".bz2",
                  Bytes(file->begin(), file->begin() + static_cast<long>(cut)));
    }
    for (const Case& c : cases) check(c.name, c.file);
}

// libbz2 takes input 5000 bytes at a time: a stream whose compressed end
// falls on that boundary leaves no carried bytes although another follows.
TEST_F(Bzip2_parallel, StreamEndingOnLibbz2sInputBoundary) {
    struct Fixture {
        std::size_t boundary;
        unsigned seed;
        std::size_t length;
    };
    for (const Fixture& fixture : {Fixture{5000, 12345, 4485}, Fixture{10000, 1, 9535}}) {
        Bytes data(fixture.length);
        unsigned seed = fixture.seed;
        for (unsigned char& byte : data) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<unsigned char>(seed >> 16);
        }
        const Bytes first = compress(data, 9);
        ASSERT_EQ(first.size(), fixture.boundary);
        const Bytes edge = concat({first, compress(test::counting(300), 9)});
        // Both streams whole, then a clean end.
        const Outcome want = expected(edge);
        EXPECT_TRUE(want.bytes == concat({data, test::counting(300)}));
        EXPECT_EQ(want.error, "");
        check("edge.bz2", edge);
        check("edge-garbage.bz2", concat({first, text("junk")}));
    }
}

// A magic that occurs inside a block's data never cuts the block: the file
// reads whole, and damage after it is found as libbz2 finds it.
TEST_F(Bzip2_parallel, MagicInsideABlockDoesNotSplitIt) {
    for (const auto* map : {&block_magic_map, &end_magic_map}) {
        const Bytes data = with_symbol_map(*map, 250000, 7);
        const Bytes file = compress(data, 1);
        // The splitter does find the magic inside each of the three blocks.
        const auto kind =
            map == &block_magic_map ? bz::Segment::Kind::block : bz::Segment::Kind::end;
        const auto found = magics(file);
        EXPECT_EQ(std::count_if(found.begin(), found.end(),
                                [&](const auto& at) { return at.first == kind; }),
                  kind == bz::Segment::Kind::block ? 6 : 4);
        for (const unsigned threads : thread_counts) {
            const Outcome got = read_all(file, threads, data.size());
            EXPECT_EQ(got.error, "") << threads;
            EXPECT_TRUE(got.bytes == data) << threads;
        }
        // The same blocks as blocks of a stream of small ones, and damaged.
        const Bytes small = compress_blocks(
            {with_symbol_map(*map, 3000, 1), varied(30, 2), with_symbol_map(*map, 2000, 3)});
        check("chance-small.bz2", small);
        Bytes flipped = small;
        flipped[flipped.size() / 2] ^= 0x04;
        check("chance-flipped.bz2", flipped);
        check("chance-cut.bz2", Bytes(small.begin(), small.end() - 20));
        // Resumed after a first block, in a stream whose level allows the
        // large block that follows.
        check("chance-level9.bz2",
              compress_blocks({varied(30, 2), with_symbol_map(*map, 300000, 4)}, 9), {0, 2});
    }
}

// Salvaging, a block that a chance magic cuts in two is still one block,
// after a gap too.
TEST_F(Bzip2_parallel, SalvageTakesBlocksWithAChanceMagic) {
    for (const auto* map : {&block_magic_map, &end_magic_map}) {
        const Bytes first = with_symbol_map(*map, 3000, 1);
        const Bytes last = with_symbol_map(*map, 2000, 3);
        const Bytes file = compress_blocks({first, varied(30, 2), last});
        const Bytes whole = expected(file).bytes;
        Bytes flipped = file;
        flipped[flipped.size() / 2] ^= 0x04;
        for (const unsigned threads : thread_counts) {
            const Salvaged clean = salvage_all(file, threads);
            EXPECT_TRUE(clean.bytes == whole) << threads;
            EXPECT_TRUE(clean.gaps.empty()) << threads;
            const Salvaged damaged = salvage_all(flipped, threads);
            EXPECT_TRUE(damaged.bytes == concat({first, last})) << threads;
            EXPECT_EQ(damaged.gaps.size(), 1u) << threads;
        }
    }
}

// Every prefix and every single-bit flip of a small multi-block file: never a
// byte that did not pass its check, never a different end than libbz2's.
// Thread counts take turns to keep the sweep short. Under the sanitizers,
// where bzip2_parallel_fuzzer checks the reader against the same libbz2
// reading, every seventh case.
class Bzip2_parallel_sweep : public Bzip2_parallel,
                             public ::testing::WithParamInterface<unsigned> {};

TEST_P(Bzip2_parallel_sweep, EveryPrefixAndEveryBitFlip) {
    const test::Sweep_shard shard{GetParam(), 4, test::sanitized_stride};
    const Bytes file =
        compress_blocks({varied(2, 1), varied(2, 2), noise(40, 3), varied(2, 4), varied(1, 5)});
    ASSERT_EQ(magics(file).size(), 6u);  // five blocks and the end
    const unsigned sweep_threads[] = {0, 1, 2, 3};
    std::size_t turn = 0;
    // The prefixes are the first cases, then one case per bit.
    for (std::size_t size = 0; size < file.size(); ++size) {
        if (!shard.takes(size)) continue;
        check("prefix.bz2", Bytes(file.begin(), file.begin() + static_cast<long>(size)),
              {sweep_threads[turn++ % 4]});
    }
    for (std::size_t bit = 0; bit < file.size() * 8; ++bit) {
        if (!shard.takes(file.size() + bit)) continue;
        Bytes flipped = file;
        flipped[bit / 8] = static_cast<unsigned char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
        check("flip.bz2", flipped, {sweep_threads[turn++ % 4]});
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Bzip2_parallel_sweep, ::testing::Range(0u, 4u));

// Requests larger than libbz2's 5000-byte reads: the message counts the bytes
// of the whole reads before the one that failed, and a stream end ends a read.
TEST_F(Bzip2_parallel, FailureCountsWholeReads) {
    const Bytes first = test::counting(7000);
    auto damaged = [](std::size_t first_block, std::size_t second_block) {
        Bytes file =
            compress_blocks({test::counting(first_block, 9), test::counting(second_block, 1)});
        file[file.size() - 20] ^= 0x10;  // in the second block
        return file;
    };
    struct Case {
        const char* name;
        Bytes file;
        unsigned request;
        std::size_t delivered;  // bytes that must stand in the buffer
        std::string text;
    } cases[] = {
        {"second-stream-damaged.bz2", concat({compress(first, 9), damaged(3000, 9000)}), 20000,
         10000, "Read 7000B out of 20000B requested. Error bz2: -4: BZ_DATA_ERROR"},
        {"second-block-damaged.bz2", damaged(3000, 9000), 20000, 3000,
         "Read 0B out of 20000B requested. Error bz2: -4: BZ_DATA_ERROR"},
        {"long-block-then-damaged.bz2", damaged(12000, 9000), 30000, 12000,
         "Read 10000B out of 30000B requested. Error bz2: -4: BZ_DATA_ERROR"},
        {"second-stream-cut.bz2", concat({compress(first, 9), text("BZh9")}), 11000, 7000,
         "Read 7000B out of 11000B requested. Error bz2: -7: BZ_UNEXPECTED_EOF"},
        {"long-stream-then-cut.bz2", concat({compress(test::counting(17000), 9), text("B")}), 18000,
         17000, "Read 17000B out of 18000B requested. Error bz2: -7: BZ_UNEXPECTED_EOF"},
    };
    for (const Case& c : cases) {
        const Outcome reference = expected(c.file);
        for (const unsigned threads : thread_counts) {
            test::Memory_decoder file(c.file, IO::Back_end::bzip2);
            file.decoder->set_threads(threads);
            Bytes buffer(c.request);
            test::expect_throw_text<System::exception>(
                [&] { file.read(buffer.data(), c.request); },
                "[IO::bzip2::File::read()] - Error: [IO error] - Description: [Cannot read the "
                "amount of data requested. " +
                    c.text + "]");
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(c.delivered),
                                   reference.bytes.begin()))
                << c.name << " " << threads;
            EXPECT_EQ(file.read(buffer.data(), 1), 0u);
        }
    }
}

TEST_F(Bzip2_parallel, InputOffsetCountsTheFileRead) {
    const Bytes file = compress(varied(2000, 9), 1);
    for (const unsigned threads : thread_counts) {
        test::Memory_decoder reader(file, IO::Back_end::bzip2);
        reader.decoder->set_threads(threads);
        EXPECT_EQ(reader.decoder->get_input_offset(), 0u);
        Bytes buffer(1000);
        while (reader.read(buffer.data(), 1) == 1) {
        }
        EXPECT_EQ(reader.decoder->get_input_offset(), file.size()) << threads;
    }
}

// The facade hands the count to the bzip2 back end and ignores it for others.
TEST_F(Bzip2_parallel, FacadeSetsTheThreads) {
    const Bytes data = varied(2000, 3);
    test::write_file(path("data.bz2"), compress(data, 1));
    test::write_file(path("data.rec"), data);
    for (const char* name : {"data.bz2", "data.rec"}) {
        IO::File file(path(name), IO::read);
        file.set_threads(3);
        Bytes got(data.size());
        file.read(got.data(), static_cast<unsigned>(got.size()));
        EXPECT_TRUE(got == data) << name;
    }
}

// A pipe whose writer stays open until the object goes: what a slow writer
// (a FIFO fed now and then) looks like to the reader.
class Open_pipe {
public:
    explicit Open_pipe(const Bytes& sent) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read_end = ends[0];
        write_end = ends[1];
        EXPECT_EQ(::write(write_end, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    }
    ~Open_pipe() { close_writer(); }
    Open_pipe(const Open_pipe&) = delete;
    Open_pipe& operator=(const Open_pipe&) = delete;

    // The file over the read end, which it owns.
    std::unique_ptr<IO::File> file(unsigned threads) {
        auto opened = std::make_unique<IO::File>(
            std::make_unique<IO::Descriptor_source>(IO::Descriptor(read_end)), IO::Back_end::bzip2,
            "pipe");
        opened->set_threads(threads);
        return opened;
    }
    void close_writer() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }

private:
    int read_end = -1;
    int write_end = -1;
};

// Runs `work`, which must finish while the writer is still open; if it does
// not within a generous time, the writer is closed so that the test ends.
template <class Work>
void expect_done_before_the_writer_closes(Open_pipe& pipe, Work&& work, const std::string& what) {
    auto done = std::async(std::launch::async, std::forward<Work>(work));
    const bool in_time = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << what << ": waited for the writer";
    if (!in_time) pipe.close_writer();
    done.get();
}

// Bytes after the last stream are reported once read, with the writer
// still there; a stream that arrived whole is delivered, and the reader stops
// without waiting for more.
TEST(Bzip2_pipe, ASlowWriterIsNeverWaitedFor) {
    const Bytes data = test::counting(100);
    const Bytes stream = compress(data, 9);
    for (const unsigned threads : {0u, 2u}) {
        Open_pipe garbage(concat({stream, text("junk")}));
        expect_done_before_the_writer_closes(
            garbage,
            [&] {
                const auto file = garbage.file(threads);
                Bytes buffer(100);
                file->read(buffer.data(), 100);
                EXPECT_TRUE(buffer == data);
                test::expect_io_exception(
                    [&] { file->read(buffer.data(), 1); }, 1,
                    "[IO::bzip2::File::read()] - Error: [IO error] - Description: [Cannot read the "
                    "amount of data requested. Read 0B out of 1B requested. Error bz2: -5: "
                    "BZ_DATA_ERROR_MAGIC]");
            },
            "garbage with " + std::to_string(threads) + " threads");

        Open_pipe whole(stream);
        expect_done_before_the_writer_closes(
            whole,
            [&] {
                auto file = whole.file(threads);
                Bytes buffer(100);
                file->read(buffer.data(), 100);
                EXPECT_TRUE(buffer == data);
                file.reset();  // the reading thread waits for the writer
            },
            "a whole stream with " + std::to_string(threads) + " threads");
    }
}

// Salvaging over a pipe whose writer is slow: what was read is looked at
// while the writer may still send more, and the outcome is the same as from
// memory.
TEST(Bzip2_pipe, SalvageWaitsForTheWriterAndAgrees) {
    const Bytes stream = compress_blocks({varied(20, 1), varied(20, 2), varied(20, 3)});
    Bytes damaged = concat({stream, stream, text("junk")});
    damaged[stream.size() / 2] ^= 0x20;
    damaged[stream.size() + stream.size() / 3] ^= 0x01;
    ASSERT_LT(damaged.size(), std::size_t{60000});  // fits in the pipe
    const Salvaged want = salvage_all(damaged, 0);
    ASSERT_EQ(want.gaps.size(), 3u);
    for (const unsigned threads : {0u, 2u}) {
        Open_pipe pipe(damaged);
        auto file = pipe.file(threads);
        // The writer goes once the reader had time to find the pipe empty.
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pipe.close_writer();
        });
        const Salvaged got = salvage_all(*file);
        writer.join();
        EXPECT_TRUE(got.bytes == want.bytes) << threads;
        EXPECT_EQ(got.gaps, want.gaps) << threads;
    }
}

// The threads of this process.
std::size_t thread_count_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

// Each decoding thread's libbz2 state comes out of the memory budget: a
// reader asked for far more threads than it allows starts as many as it
// allows, and reads the same bytes.
TEST(Bzip2_memory, ThreadsAreAsManyAsTheBudgetAllows) {
    const Bytes data = varied(2000, 5);
    const Bytes file = compress(data, 1);
    const std::size_t before = thread_count_now();
    test::Memory_decoder reader(file, IO::Back_end::bzip2);
    reader.decoder->set_threads(1000);
    Bytes got(data.size());
    ASSERT_EQ(reader.read(got.data(), 1), 1u);
    const std::size_t started = thread_count_now() - before;
    EXPECT_GT(started, 1u);
    // The decoding threads and the one that reads the file.
    EXPECT_LE(started, bz::Pipeline::max_decoding_threads + 1u);
    ASSERT_EQ(reader.read(got.data() + 1, got.size() - 1), got.size() - 1);
    EXPECT_TRUE(got == data);
}

// The resident memory of this process, in bytes.
std::size_t resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Blocks of zeros decode to about 45 MB each: however many threads decode
// ahead of a consumer that stops, the bytes they hold stay bounded.
TEST(Bzip2_memory, DecodedBytesAheadOfTheConsumerAreBounded) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
#endif
    // 40 MiB of zeros as bzip2 -9 stores them (compressing them takes seconds).
    const Bytes stream = test::from_hex(
        "425a683931415926535957c6d77f0141414080c00000010008200030cc0529a6409026c502409e2ee48a70a1"
        "20af8daefe");
    Bytes file;
    for (int i = 0; i < 24; ++i) file.insert(file.end(), stream.begin(), stream.end());
    const std::size_t before = resident();
    test::Memory_decoder reader(file, IO::Back_end::bzip2);
    reader.decoder->set_threads(8);
    unsigned char byte;
    ASSERT_EQ(reader.read(&byte, 1), 1u);
    // The decoding threads run ahead as far as they may: until the memory
    // stops growing.
    std::size_t most = resident();
    for (int still = 0, i = 0; still < 8 && i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t now = resident();
        still = now > most ? 0 : still + 1;
        most = std::max(most, now);
    }
    EXPECT_LT(most - before, std::size_t{320} << 20) << "bytes held ahead of the consumer";
}

}  // namespace
