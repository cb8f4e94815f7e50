// The zstd, xz and lz4 back ends as one typed suite: their writers read
// back, files of each format's own tool, streams back to back, what may and
// may not follow the last frame, and a sweep of every prefix and bit flip of
// a small file of several checked units against the library alone, where no
// byte of a unit whose check failed may come out. Then the name rule and
// detection by first bytes, as tables.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "format_reference.h"
#include "io/back_end.h"
#include "io/lz4/decoder.h"
#include "io/lz4/encoder.h"
#include "io/xz/decoder.h"
#include "io/xz/encoder.h"
#include "io/zstd/decoder.h"
#include "io/zstd/encoder.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;
using test::concat;
using test::sample;

struct Tool_case {
    std::string name;
    std::string command;  // compresses IN into OUT
};

struct Tail_case {
    std::string name;
    Bytes tail;  // after a good file
    // Whether the tail is allowed. The good file's content has to come out either way.
    bool valid;
};

// Traits for one format. The typed tests reach them through TypeParam, so a further format has to
// offer the same names; one_shot gives the library's own verdict, which the tests hold the decoder
// against.
struct Zstd {
    using Decoder = IO::zstd::Decoder;
    using Encoder = IO::zstd::Encoder;
    static constexpr const char* name = "zstd";
    static constexpr const char* truncated = "unexpected end of file (72)";
    // With the 64 KiB given to the encoder below, this makes 16 frames.
    static constexpr std::size_t written = 1u << 20;
    static Encoder encoder(const std::string& path, IO::mode_t mode) {
        return {path, mode, 1u << 16};
    }

    static bool one_shot(const Bytes& data, Bytes& out) {
        return test::zstd_one_shot(data.data(), data.size(), out);
    }
    // One frame per piece, with or without its content checksum.
    static Bytes units(const std::vector<Bytes>& pieces, bool check = true) {
        Bytes file;
        ZSTD_CCtx* context = ZSTD_createCCtx();
        // Parameters stay set in the context, so one call covers the frames of all pieces; each
        // ZSTD_compress2 writes a complete frame.
        ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, check ? 1 : 0);
        for (const Bytes& piece : pieces) {
            Bytes frame(ZSTD_compressBound(piece.size()));
            const std::size_t size =
                ZSTD_compress2(context, frame.data(), frame.size(), piece.data(), piece.size());
            file.insert(file.end(), frame.begin(), frame.begin() + static_cast<long>(size));
        }
        ZSTD_freeCCtx(context);
        return file;
    }
    static std::vector<Tool_case> tools() {
        // A pipe gives zstd no size in advance, so the streamed case covers frames whose header
        // does not state the content size.
        return {{"default", "zstd -q -c IN > OUT"},
                {"level19", "zstd -q -19 -c IN > OUT"},
                {"nocheck", "zstd -q --no-check -c IN > OUT"},
                {"streamed", "cat IN | zstd -q -c > OUT"}};
    }
    static std::vector<Tail_case> tails() {
        // A skippable frame is a magic number, a 4 byte length with the lowest byte first and that
        // many bytes: 3 are stated and present in the first case, 9 stated with 1 present in the
        // last.
        return {{"skippable", test::from_hex("50 2A 4D 18 03 00 00 00 01 02 03"), true},
                {"zeros", Bytes(4, 0), false},
                {"garbage", test::from_hex("DE AD BE EF 00"), false},
                {"cut_skippable", test::from_hex("50 2A 4D 18 09 00 00 00 01"), false}};
    }
};

struct Xz {
    using Decoder = IO::xz::Decoder;
    using Encoder = IO::xz::Encoder;
    static constexpr const char* name = "xz";
    static constexpr const char* truncated = "unexpected end of input (10)";
    static constexpr std::size_t written = 1u << 20;
    static Encoder encoder(const std::string& path, IO::mode_t mode) {
        return {path, mode, 1u << 16};
    }

    static bool one_shot(const Bytes& data, Bytes& out) {
        return test::xz_one_shot(data.data(), data.size(), out);
    }
    // One stream, one block per piece (a full flush ends a block), with a
    // CRC64 or no check; the threaded encoder states both sizes in each
    // block header, so the blocks can be decoded in parallel.
    static Bytes units(const std::vector<Bytes>& pieces, bool check = true) {
        lzma_stream stream = LZMA_STREAM_INIT;
        // The options have to be zeroed first: a null filters pointer is what makes liblzma use
        // the preset.
        lzma_mt options{};
        options.threads = 1;
        options.preset = 1;
        options.check = check ? LZMA_CHECK_CRC64 : LZMA_CHECK_NONE;
        // The block size is raised to the largest piece, so the encoder does not split one by
        // itself and blocks end only at the flushes: pieces of 700, 900 and 300 bytes give 900.
        for (const Bytes& piece : pieces)
            options.block_size = std::max<std::uint64_t>(options.block_size, piece.size());
        if (lzma_stream_encoder_mt(&stream, &options) != LZMA_OK) return {};
        Bytes file;
        unsigned char chunk[1 << 14];
        // Runs one action to its end. A completed flush or finish returns LZMA_STREAM_END, which
        // leaves the loop, as does an error. Each pass offers the whole chunk again and keeps just
        // the part that was filled.
        auto run = [&](const Bytes* piece, lzma_action action) {
            stream.next_in = piece ? piece->data() : nullptr;
            stream.avail_in = piece ? piece->size() : 0;
            lzma_ret result;
            do {
                stream.next_out = chunk;
                stream.avail_out = sizeof chunk;
                result = lzma_code(&stream, action);
                file.insert(file.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
            } while (result == LZMA_OK);
        };
        for (const Bytes& piece : pieces) run(&piece, LZMA_FULL_FLUSH);
        run(nullptr, LZMA_FINISH);
        lzma_end(&stream);
        return file;
    }
    static std::vector<Tool_case> tools() {
        // The 300000 bytes used with these give 19 blocks of 16 KiB, 10 of 32 KiB and 15 of 20
        // KiB, so the threaded runs have several blocks to share out.
        return {{"default", "xz -q -c IN > OUT"},
                {"blocks", "xz -q -T0 --block-size=16KiB -c IN > OUT"},
                {"two_threads", "xz -q -T2 --block-size=32KiB -c IN > OUT"},
                {"crc32", "xz -q -C crc32 -c IN > OUT"},
                {"sha256", "xz -q -C sha256 -T0 --block-size=20KiB -c IN > OUT"},
                {"nocheck", "xz -q -C none -c IN > OUT"}};
    }
    static std::vector<Tail_case> tails() {
        // Padding after an xz stream is zero bytes in multiples of four: 4 and 8 pass, 3 does not.
        // In the last case the padding is right, but the byte after it starts no stream.
        return {{"padding", Bytes(4, 0), true},
                {"padding8", Bytes(8, 0), true},
                {"odd_padding", Bytes(3, 0), false},
                {"garbage", test::from_hex("DE AD BE EF 00"), false},
                {"padding_garbage", test::from_hex("00 00 00 00 01"), false}};
    }
};

struct Lz4 {
    using Decoder = IO::lz4::Decoder;
    using Encoder = IO::lz4::Encoder;
    static constexpr const char* name = "lz4";
    static constexpr const char* truncated = "unexpected end of file (12)";
    // lz4 frames hold 4 MiB here, so 5 MiB makes the writer go past one.
    static constexpr std::size_t written = 5u << 20;
    static Encoder encoder(const std::string& path, IO::mode_t mode) { return {path, mode}; }

    static bool one_shot(const Bytes& data, Bytes& out) {
        return test::lz4_one_shot(data.data(), data.size(), out);
    }
    // One frame per piece, with both checksums or none.
    static Bytes units(const std::vector<Bytes>& pieces, bool check = true) {
        LZ4F_preferences_t preferences{};
        preferences.frameInfo.blockChecksumFlag =
            check ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
        preferences.frameInfo.contentChecksumFlag =
            check ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
        Bytes file;
        for (const Bytes& piece : pieces) {
            Bytes frame(LZ4F_compressFrameBound(piece.size(), &preferences));
            const std::size_t size = LZ4F_compressFrame(frame.data(), frame.size(), piece.data(),
                                                        piece.size(), &preferences);
            file.insert(file.end(), frame.begin(), frame.begin() + static_cast<long>(size));
        }
        return file;
    }
    static std::vector<Tool_case> tools() {
        // Linked blocks (-BD) refer back to data of earlier blocks, so the decoder must keep that
        // history from one block to the next; -B4 makes the blocks 64 KB and so more of them.
        return {{"default", "lz4 -q -c IN > OUT"},
                {"block_checksums", "lz4 -q -BX -c IN > OUT"},
                {"linked_small_blocks", "lz4 -q -BD -B4 -c IN > OUT"},
                {"nocheck", "lz4 -q --no-frame-crc -c IN > OUT"},
                {"content_size", "lz4 -q --content-size -B4 -BX -c IN > OUT"},
                {"high", "lz4 -q -9 -c IN > OUT"}};
    }
    static std::vector<Tail_case> tails() {
        // The skippable magic may start with any byte from 50 to 5F. The legacy magic is refused
        // behind a normal frame, though detect_back_end takes it for lz4 at the start of a file.
        return {{"skippable", test::from_hex("5F 2A 4D 18 02 00 00 00 AA BB"), true},
                {"zeros", Bytes(4, 0), false},
                {"garbage", test::from_hex("DE AD BE EF 00"), false},
                {"legacy_magic", test::from_hex("02 21 4C 18 00 00 00 00"), false}};
    }
};

template <class Format>
class Compressed_format_test : public test::Temp_dir_test {
protected:
    // request is the size of each read and step the most the source hands over at once, so small
    // steps split headers and blocks between reads. With threads 0 decoding starts no further
    // threads, as ReadAheadTest checks.
    static test::Decoded decode(const Bytes& file, std::size_t request = 4096,
                                std::size_t step = SIZE_MAX, unsigned threads = 0) {
        test::Memory_source source(file.data(), file.size(), step);
        typename Format::Decoder decoder(source);
        decoder.set_threads(threads);
        test::Decoded result = test::decode_all(decoder, request);
        // A clean end also has to have consumed the whole input, so bytes left over after the last
        // frame cannot go unnoticed.
        if (result.clean) {
            EXPECT_EQ(decoder.get_input_offset(), file.size()) << "consumed";
        }
        return result;
    }

    // Compresses `content` with a command of the format's own tool.
    Bytes tool(const std::string& command, const Bytes& content) {
        test::write_file(path("in"), content);
        std::string line = command;
        line.replace(line.find("IN"), 2, path("in"));
        line.replace(line.find("OUT"), 3, path("out"));
        if (!test::shell(line)) return {};
        const std::string out = test::read_file(path("out"));
        return Bytes(out.begin(), out.end());
    }

    std::string failure(std::size_t got, std::size_t wanted, const std::string& error) const {
        return std::string("[IO::") + Format::name +
               "::File::read()] - Error: [IO error] - Description: [Cannot read the amount of "
               "data requested. Read " +
               std::to_string(got) + "B out of " + std::to_string(wanted) + "B requested. Error " +
               Format::name + ": " + error + "]";
    }
};

using Formats = ::testing::Types<Zstd, Xz, Lz4>;
TYPED_TEST_SUITE(Compressed_format_test, Formats);

TYPED_TEST(Compressed_format_test, WriterOutputReadsBackAcrossFramesAndAppends) {
    // Frames or blocks of 64 KiB (lz4's are 4 MiB), then a second stream.
    const Bytes first = sample(TypeParam::written);
    const Bytes second = sample(3 * 1024, 7);
    {
        typename TypeParam::Encoder encoder = TypeParam::encoder(this->path("file"), IO::write);
        encoder.write(first.data(), 1000);
        encoder.write(first.data() + 1000, first.size() - 1000);
        ASSERT_TRUE(encoder.close());
        EXPECT_TRUE(encoder.close());
    }
    {
        typename TypeParam::Encoder encoder = TypeParam::encoder(this->path("file"), IO::append);
        encoder.write(second.data(), second.size());
    }
    const std::string stored = test::read_file(this->path("file"));
    const Bytes file(stored.begin(), stored.end());
    for (unsigned threads : {0u, 3u}) {
        const test::Decoded decoded = this->decode(file, 1024, SIZE_MAX, threads);
        EXPECT_EQ(decoded.message, "");
        EXPECT_TRUE(decoded.bytes == concat({first, second}));
    }
}

TYPED_TEST(Compressed_format_test, WriterOfNothingWritesAnEmptyValidFile) {
    { typename TypeParam::Encoder encoder(this->path("file"), IO::write); }
    const std::string stored = test::read_file(this->path("file"));
    const Bytes file(stored.begin(), stored.end());
    Bytes reference;
    // The file cannot just have no bytes: the library has to accept it, and decoding no input at
    // all is a failure, as a later test shows.
    EXPECT_TRUE(TypeParam::one_shot(file, reference));
    const test::Decoded decoded = this->decode(file);
    EXPECT_TRUE(decoded.clean) << decoded.message;
    EXPECT_TRUE(decoded.bytes.empty());
}

TYPED_TEST(Compressed_format_test, WriterFailures) {
    const std::string missing = this->path("no/such/dir");
    test::expect_throw_text<System::exception>(
        [&] { typename TypeParam::Encoder encoder(missing, IO::write); },
        std::string("[IO::") + TypeParam::name +
            "::File::File()] - Error: [IO error] - Description: [Cannot open [" + missing +
            "] in write, error 2 (No such file or directory)]");
    typename TypeParam::Encoder encoder(this->path("file"), IO::write);
    ASSERT_TRUE(encoder.close());
    const unsigned char byte = 1;
    test::expect_throw_text<System::exception>(
        [&] { encoder.write(&byte, 1); },
        std::string("[IO::") + TypeParam::name +
            "::File::write()] - Error: [IO error] - Description: [Error during write [" +
            this->path("file") + "] error file already closed (-1)]");
}

TYPED_TEST(Compressed_format_test, FilesOfTheFormatsOwnTool) {
    const Bytes content = sample(300000, 3);
    for (const Tool_case& c : TypeParam::tools()) {
        SCOPED_TRACE(c.name);
        const Bytes file = this->tool(c.command, content);
        ASSERT_FALSE(file.empty());
        // Twice back to back: one stream of records; on threads where the
        // format has them.
        for (unsigned threads : {0u, 3u}) {
            const test::Decoded decoded = this->decode(concat({file, file}), 1000, 777, threads);
            EXPECT_EQ(decoded.message, "");
            EXPECT_EQ(decoded.bytes, concat({content, content}));
        }
    }
}

TYPED_TEST(Compressed_format_test, WhatMayFollowTheLastFrame) {
    const Bytes content = sample(5000);
    const Bytes good = TypeParam::units({content});
    for (const Tail_case& c : TypeParam::tails()) {
        SCOPED_TRACE(c.name);
        const Bytes file = concat({good, c.tail});
        Bytes reference;
        EXPECT_EQ(TypeParam::one_shot(file, reference), c.valid) << "the library's view";
        const test::Decoded decoded = this->decode(file, 1000);
        EXPECT_EQ(decoded.clean, c.valid) << decoded.message;
        EXPECT_EQ(decoded.bytes, content);
    }
}

TYPED_TEST(Compressed_format_test, FramesWithoutChecksumsAreRead) {
    const std::vector<Bytes> pieces = {sample(3000), sample(10, 2), sample(70000, 3)};
    const test::Decoded decoded = this->decode(TypeParam::units(pieces, false), 10, 333);
    EXPECT_EQ(decoded.message, "");
    EXPECT_EQ(decoded.bytes, concat({pieces[0], pieces[1], pieces[2]}));
}

TYPED_TEST(Compressed_format_test, EmptyAndCutFilesFailWithTheirText) {
    const Bytes content = sample(1000);
    const Bytes good = TypeParam::units({content, content});
    const Bytes unit = TypeParam::units({content});
    const Bytes cut = concat({unit, Bytes(unit.begin(), unit.begin() + 30)});
    EXPECT_EQ(this->decode({}, 10).message, this->failure(0, 10, TypeParam::truncated));
    // The first frame's bytes come out; the cut one's never.
    EXPECT_EQ(this->decode(cut, 1500).message, this->failure(1000, 1500, TypeParam::truncated));
    const test::Decoded decoded = this->decode(good, 1500);
    EXPECT_EQ(decoded.message,
              "[IO::" + std::string(TypeParam::name) +
                  "::File::read()] - Error: [IO error] - Description: [Could not read the amount "
                  "of data requested because EOF reached. Read 500B out of 1500B requested]");
}

// Every prefix and every single bit flip of three checked units: where the
// library says the file is valid, the same bytes and a clean end; else a
// failure, after exactly the bytes of the units before the damaged one
// (never a byte of a unit whose check failed), as checked by the content.
// Under the sanitizers, where the zstd, xz and lz4 fuzz targets check the
// readers against the same references, every seventh case.
TYPED_TEST(Compressed_format_test, EveryPrefixAndBitFlipAgainstTheLibrary) {
    const test::Sweep_shard cases{0, 1, test::sanitized_stride};
    std::size_t case_number = 0;
    const std::vector<Bytes> pieces = {sample(700, 1), sample(900, 2), sample(300, 3)};
    Bytes content;
    std::set<std::size_t> boundaries = {0};
    for (const Bytes& piece : pieces) {
        content.insert(content.end(), piece.begin(), piece.end());
        boundaries.insert(content.size());
    }
    const Bytes good = TypeParam::units(pieces);
    auto check = [&](const Bytes& file, const std::string& what) {
        Bytes reference;
        const bool valid = TypeParam::one_shot(file, reference);
        // On one thread and on two alternately: the same results.
        const test::Decoded decoded = this->decode(file, 1, 64, what.size() % 2 == 0 ? 0 : 2);
        if (valid) {
            EXPECT_TRUE(decoded.clean) << what << ": " << decoded.message;
            EXPECT_EQ(decoded.bytes, reference) << what;
            return;
        }
        EXPECT_FALSE(decoded.clean) << what;
        EXPECT_EQ(decoded.message.rfind(std::string("[IO::") + TypeParam::name, 0), 0u)
            << what << ": " << decoded.message;
        EXPECT_EQ(boundaries.count(decoded.bytes.size()), 1u)
            << what << ": " << decoded.bytes.size() << " bytes out";
        EXPECT_TRUE(std::equal(decoded.bytes.begin(), decoded.bytes.end(), content.begin()))
            << what;
    };
    check(good, "whole");
    for (std::size_t size = 0; size < good.size(); ++size) {
        if (!cases.takes(case_number++)) continue;
        check(Bytes(good.begin(), good.begin() + static_cast<long>(size)),
              "prefix " + std::to_string(size));
    }
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        if (!cases.takes(case_number++)) continue;
        Bytes flipped = good;
        flipped[bit / 8] = static_cast<unsigned char>(flipped[bit / 8] ^ (1u << (bit % 8)));
        check(flipped, "bit " + std::to_string(bit));
        if (::testing::Test::HasFailure()) return;
    }
}

// Streams one after another, as recpack's xz units are: with threads the
// next stream's blocks are read ahead while the last ones decode, and every
// prefix and every bit flip still gives exactly what one thread gives, the
// same bytes and the same failure, however far ahead the damage was met.
TEST(Xz_streams, ReadAheadAcrossStreamsFailsAsOneThread) {
    const Bytes file = concat({Xz::units({sample(700, 1), sample(600, 4)}),
                               Xz::units({sample(900, 2)}), Xz::units({sample(300, 3)})});
    const auto same = [](const Bytes& data, const std::string& what) {
        const auto decode = [&data](unsigned threads) {
            test::Memory_source source(data.data(), data.size(), 64);
            IO::xz::Decoder decoder(source);
            decoder.set_threads(threads);
            return test::decode_all(decoder, 1);
        };
        const test::Decoded one = decode(0), two = decode(2);
        EXPECT_EQ(two.message, one.message) << what;
        EXPECT_EQ(two.bytes, one.bytes) << what;
        EXPECT_EQ(two.clean, one.clean) << what;
    };
    same(file, "whole");
    for (std::size_t size = 0; size < file.size(); size += test::sanitized_stride)
        same(Bytes(file.begin(), file.begin() + static_cast<long>(size)),
             "prefix " + std::to_string(size));
    for (std::size_t bit = 0; bit < file.size() * 8; bit += 3 * test::sanitized_stride) {
        Bytes flipped = file;
        flipped[bit / 8] = static_cast<unsigned char>(flipped[bit / 8] ^ (1u << (bit % 8)));
        same(flipped, "bit " + std::to_string(bit));
        if (::testing::Test::HasFailure()) return;
    }
}

// Frames that state 1 byte of content and store `stored` bytes in raw
// blocks: what the read-ahead holds is their stored bytes.
Bytes understated_frames(std::size_t count, std::size_t stored) {
    // The last four bytes are the stated content size, 1 with the lowest byte first; the blocks
    // added below hold far more. stored must be above 0, since a frame needs a last block.
    Bytes frame = test::from_hex("28 B5 2F FD 80 58 01 00 00 00");
    constexpr std::size_t block = 128u << 10;
    for (std::size_t at = 0; at < stored; at += block) {
        const std::size_t size = std::min(block, stored - at);
        // A block header is 3 bytes, lowest first: bit 0 marks the last block, the next two bits
        // are 0 for raw and the size starts at bit 3. A last block of 128 KiB gives 0x100001,
        // stored as 01 00 10.
        const std::uint32_t word = static_cast<std::uint32_t>(size << 3) | (at + size == stored);
        for (unsigned i = 0; i < 3; ++i) frame.push_back(static_cast<unsigned char>(word >> 8 * i));
        frame.insert(frame.end(), size, 0x41);
    }
    Bytes frames;
    for (std::size_t i = 0; i < count; ++i) frames.insert(frames.end(), frame.begin(), frame.end());
    return frames;
}

// However many threads are allowed, no more start than the read-ahead
// holds units at once: it counts their stored and decoded bytes and the
// state decoding them. What comes out is what one thread makes of it.
TEST(ReadAheadTest, ThreadsStayWithinWhatTheReadAheadHolds) {
    const std::vector<Bytes> large(6, test::counting(4u << 20));
    const struct {
        const char* name;
        Bytes file;
        bool zstd;
        std::size_t most;  // threads the read-ahead may keep busy
    } cases[] = {
        {"xz blocks of 4 MiB", Xz::units(large), false, 3},
        {"zstd frames of 4 MiB", Zstd::units(large), true, 3},
        {"zstd frames understated", understated_frames(100, 256u << 10), true, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decode = [&c](unsigned threads, std::size_t& most) {
            test::Memory_source source(c.file.data(), c.file.size());
            std::unique_ptr<IO::Decoder> decoder;
            if (c.zstd)
                decoder = std::make_unique<IO::zstd::Decoder>(source);
            else
                decoder = std::make_unique<IO::xz::Decoder>(source);
            decoder->set_threads(threads);
            // Taken just before reading, so that the difference counts the threads that reading
            // starts.
            const std::size_t before = test::thread_count();
            test::Decoded result{{}, false, {}};
            Bytes buffer(1u << 20);
            try {
                // A full buffer means there may be more. The two files with 24 MiB of content end
                // with a read of 0 bytes. A failure is kept as a message, so the two runs can be
                // compared on it as well.
                while (decoder->read(buffer.data(), buffer.size()) == buffer.size()) {
                    result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.end());
                    most = std::max(most, test::thread_count() - before);
                }
                result.clean = true;
            } catch (const std::exception& error) {
                result.message = error.what();
            }
            // The threads stay until the decoder goes.
            most = std::max(most, test::thread_count() - before);
            return result;
        };
        std::size_t most = 0;
        const test::Decoded one = decode(0, most);
        EXPECT_EQ(most, 0u);
        const test::Decoded many = decode(1024, most);
        // Without this lower bound a decoder that ignores set_threads would pass.
        EXPECT_GE(most, 1u);
        EXPECT_LE(most, c.most);
        EXPECT_EQ(many.message, one.message);
        EXPECT_EQ(many.clean, one.clean);
        EXPECT_TRUE(many.bytes == one.bytes);
    }
}

struct Name_case {
    std::string path;
    IO::Back_end back_end;
};

TEST(BackEndTest, NameRuleIsTheLastThreeCharacters) {
    // Case counts and a dot need not be there: x.ZST is plain but xlz4 is lz4. x.txz is plain, as
    // its last three characters are txz, not .xz. A name of just the three characters, such as zst
    // or .xz, is plain too.
    const std::vector<Name_case> cases = {
        {"x.zst", IO::Back_end::zstd},  {"x.tzst", IO::Back_end::zstd},
        {"x.ZST", IO::Back_end::plain}, {"zst", IO::Back_end::plain},
        {"a.xz", IO::Back_end::xz},     {"x.txz", IO::Back_end::plain},
        {".xz", IO::Back_end::plain},   {"x.lz4", IO::Back_end::lz4},
        {"xlz4", IO::Back_end::lz4},    {"x.LZ4", IO::Back_end::plain},
        {"x.gz", IO::Back_end::gzip},   {"x.bz2", IO::Back_end::bzip2},
        {"x.rec", IO::Back_end::plain},
    };
    for (const Name_case& c : cases) EXPECT_EQ(IO::back_end_for(c.path), c.back_end) << c.path;
}

TEST(BackEndTest, FormatNames) {
    const struct {
        std::string name;
        std::optional<IO::Back_end> back_end;  // nothing for detection
        bool known;
    } cases[] = {
        {"plain", IO::Back_end::plain, true}, {"gz", IO::Back_end::gzip, true},
        {"bz2", IO::Back_end::bzip2, true},   {"zst", IO::Back_end::zstd, true},
        {"xz", IO::Back_end::xz, true},       {"lz4", IO::Back_end::lz4, true},
        {"auto", std::nullopt, true},         {"gzip", std::nullopt, false},
        {"ZST", std::nullopt, false},         {"", std::nullopt, false},
        {".xz", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const std::optional<IO::Back_end_choice> format = IO::back_end_named(c.name);
        ASSERT_EQ(format.has_value(), c.known) << c.name;
        if (!format) continue;
        EXPECT_EQ(format->detect, !c.back_end) << c.name;
        if (c.back_end) {
            EXPECT_EQ(format->back_end, *c.back_end) << c.name;
        }
    }
}

struct Magic_case {
    std::string hex;
    IO::Back_end back_end;
};

TEST(BackEndTest, DetectionByFirstBytes) {
    // Each magic has to be complete: three of zstd's four bytes are plain. The fourth byte of
    // bzip2 is its block size from 1 to 9, so 39 passes and 30 does not. After a skippable frame
    // the search goes on behind its stated length; when nothing follows within the bytes given,
    // the answer is zstd.
    const std::vector<Magic_case> cases = {
        {"28 B5 2F FD 04 00", IO::Back_end::zstd},
        {"28 B5 2F", IO::Back_end::plain},
        {"FD 37 7A 58 5A 00 00 04", IO::Back_end::xz},
        {"FD 37 7A 58 5A", IO::Back_end::plain},
        {"04 22 4D 18 64 40", IO::Back_end::lz4},
        {"02 21 4C 18 00 00", IO::Back_end::lz4},
        {"1F 8B 08 00", IO::Back_end::gzip},
        {"1F 8B", IO::Back_end::gzip},
        {"42 5A 68 39 31 41", IO::Back_end::bzip2},
        {"42 5A 68 30 31 41", IO::Back_end::plain},
        {"42 5A 68", IO::Back_end::plain},
        {"00 00 00 03 01 02 03", IO::Back_end::plain},
        {"", IO::Back_end::plain},
        // Skippable frames are shared: what follows decides.
        {"50 2A 4D 18 01 00 00 00 AA 04 22 4D 18", IO::Back_end::lz4},
        {"5F 2A 4D 18 00 00 00 00 28 B5 2F FD", IO::Back_end::zstd},
        {"50 2A 4D 18 FF 00 00 00 AA", IO::Back_end::zstd},
        {"50 2A 4D 18", IO::Back_end::zstd},
    };
    for (const Magic_case& c : cases) {
        const Bytes bytes = test::from_hex(c.hex);
        EXPECT_EQ(IO::detect_back_end(bytes.data(), bytes.size()), c.back_end) << c.hex;
    }
}

}  // namespace
