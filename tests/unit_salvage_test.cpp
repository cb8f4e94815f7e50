// Salvage mode of the zstd, xz and lz4 readers, as one typed suite: files
// written by recpack's encoders with small units and by each format's own
// tool, damaged in a table of ways; what comes out must be exactly the
// content of the units the damage did not touch, one run of them between
// gaps, and each gap must span exactly the stored bytes from the first
// damaged unit to the next unit delivered, the same on one thread and on
// two. Then every bit flip of a small file: never a byte that is not a
// whole unit's, in order, and always an end.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "format_reference.h"
#include "io/lz4/decoder.h"
#include "io/lz4/encoder.h"
#include "io/xz/decoder.h"
#include "io/xz/encoder.h"
#include "io/zstd/decoder.h"
#include "io/zstd/encoder.h"
#include "support.h"

namespace {

using test::Bytes;
using test::sample;

// A unit that checks its own content: where it is stored, and which part
// of the content it holds.
struct Unit {
    std::size_t from;
    std::size_t to;
    std::size_t content_from;
    std::size_t content_to;
};

std::uint32_t little_endian_32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

struct Zstd {
    using Decoder = IO::zstd::Decoder;
    static constexpr bool streams = false;
    static constexpr std::size_t unit = 16u << 10;
    static void write(const std::string& path, const Bytes& content) {
        IO::zstd::Encoder encoder(path, IO::write, unit);
        encoder.write(content.data(), content.size());
    }
    // zstd writes one frame a file: one file a piece, back to back.
    static std::vector<std::string> tool() {
        return {"split -b 16384 IN IN.part && for p in IN.part*; do zstd -q -c $p; done > OUT"};
    }
    static std::vector<Unit> units(const Bytes& file) {
        std::vector<Unit> found;
        std::size_t content = 0;
        for (std::size_t at = 0; at < file.size();) {
            const std::size_t size =
                ZSTD_findFrameCompressedSize(file.data() + at, file.size() - at);
            if (ZSTD_isError(size)) return {};
            const auto decoded = static_cast<std::size_t>(
                ZSTD_getFrameContentSize(file.data() + at, file.size() - at));
            if (decoded > 0) found.push_back({at, at + size, content, content + decoded});
            content += decoded;
            at += size;
        }
        return found;
    }
};

struct Xz {
    using Decoder = IO::xz::Decoder;
    static constexpr bool streams = true;
    static constexpr std::size_t unit = 16u << 10;
    static void write(const std::string& path, const Bytes& content) {
        IO::xz::Encoder encoder(path, IO::write, unit);
        encoder.write(content.data(), content.size());
    }
    static std::vector<std::string> tool() { return {"xz -q -T2 --block-size=16KiB -c IN > OUT"}; }
    // The blocks of a file of one stream, from its index.
    static std::vector<Unit> units(const Bytes& file) {
        lzma_stream_flags footer{};
        const unsigned char* end = file.data() + file.size();
        if (lzma_stream_footer_decode(&footer, end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return {};
        const std::size_t index_at =
            file.size() - LZMA_STREAM_HEADER_SIZE - static_cast<std::size_t>(footer.backward_size);
        lzma_index* index = nullptr;
        std::uint64_t limit = UINT64_MAX;
        std::size_t position = index_at;
        if (lzma_index_buffer_decode(&index, &limit, nullptr, file.data(), &position,
                                     file.size()) != LZMA_OK)
            return {};
        std::vector<Unit> found;
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, index);
        while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
            const auto from = static_cast<std::size_t>(iter.block.compressed_file_offset);
            const auto content = static_cast<std::size_t>(iter.block.uncompressed_file_offset);
            found.push_back({from, from + static_cast<std::size_t>(iter.block.total_size), content,
                             content + static_cast<std::size_t>(iter.block.uncompressed_size)});
        }
        lzma_index_end(index, nullptr);
        return found;
    }
};

struct Lz4 {
    using Decoder = IO::lz4::Decoder;
    static constexpr bool streams = true;
    static constexpr std::size_t unit = 64u << 10;
    static void write(const std::string& path, const Bytes& content) {
        IO::lz4::Encoder encoder(path, IO::write, unit);
        encoder.write(content.data(), content.size());
    }
    static std::vector<std::string> tool() { return {"lz4 -q -B4 -BX -c IN > OUT"}; }
    // The blocks of one frame with block checksums; all but the last hold
    // a full block of content.
    static std::vector<Unit> units(const Bytes& file) {
        const unsigned char flags = file[4];
        if ((flags & 0x10) == 0) return {};
        const std::size_t block_max = std::size_t{1} << (8 + 2 * ((file[5] >> 4) & 7));
        std::size_t at = 7u + ((flags & 0x08) ? 8u : 0u) + ((flags & 0x01) ? 4u : 0u);
        std::vector<Unit> found;
        for (std::size_t content = 0;; content += block_max) {
            const std::uint32_t word = little_endian_32(file.data() + at);
            if (word == 0) break;
            const std::size_t size = 4 + (word & 0x7FFFFFFFu) + 4;
            found.push_back({at, at + size, content, content + block_max});
            at += size;
        }
        return found;
    }
};

struct Salvaged {
    std::vector<Bytes> runs;  // the delivered bytes between gaps
    std::vector<IO::Gap> gaps;
    bool operator==(const Salvaged& other) const {
        if (runs != other.runs || gaps.size() != other.gaps.size()) return false;
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            const IO::Gap& a = gaps[i];
            const IO::Gap& b = other.gaps[i];
            if (a.from != b.from || a.to != b.to || a.reason != b.reason ||
                a.record_start != b.record_start)
                return false;
        }
        return true;
    }
};

template <class Format>
Salvaged salvage(const Bytes& file, unsigned threads, std::size_t request = 1000) {
    test::Memory_source source(file.data(), file.size(), 777);
    typename Format::Decoder decoder(source);
    decoder.set_threads(threads);
    EXPECT_TRUE(decoder.set_salvage(false));
    Salvaged result;
    result.runs.emplace_back();
    Bytes buffer(request);
    // Bounded: a reader that never ends fails here rather than hanging.
    for (std::size_t calls = 0; calls < 100000; ++calls) {
        const std::size_t got = decoder.read(buffer.data(), request);
        result.runs.back().insert(result.runs.back().end(), buffer.begin(),
                                  buffer.begin() + static_cast<long>(got));
        if (got == request) continue;
        IO::Gap gap;
        if (!decoder.take_gap(gap)) {
            EXPECT_EQ(decoder.read(buffer.data(), request), 0u) << "after the end";
            EXPECT_EQ(decoder.get_input_offset(), file.size()) << "every byte looked at";
            result.runs.erase(std::remove_if(result.runs.begin(), result.runs.end(),
                                             [](const Bytes& run) { return run.empty(); }),
                              result.runs.end());
            return result;
        }
        result.gaps.push_back(gap);
        result.runs.emplace_back();
    }
    ADD_FAILURE() << "no end";
    return result;
}

std::string describe(const std::vector<IO::Gap>& gaps) {
    std::string text;
    for (const IO::Gap& gap : gaps)
        text += std::to_string(gap.from) + "-" + std::to_string(gap.to) + " " + gap.reason + "; ";
    return text;
}

bool plain_lower_case(const std::string& text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isupper(c) != 0 || c == '\n';
    });
}

// One way of damaging a file, by its units: `apply` changes the file and
// says how many bytes it took out before the units after the damage.
struct Damage {
    std::string name;
    std::set<std::size_t> lost;  // the units it touches
    bool tail = false;           // bytes added after the end
    std::size_t (*apply)(Bytes& file, const std::vector<Unit>& units);
};

void flip(Bytes& file, std::size_t at) {
    file[at] = static_cast<unsigned char>(file[at] ^ 0x10);
}

std::size_t middle(const Unit& unit) {
    return (unit.from + unit.to) / 2;
}

std::vector<Damage> damages() {
    return {
        {"flip_inside",
         {2},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             flip(file, middle(units[2]));
             return std::size_t{0};
         }},
        {"flip_first_byte",
         {3},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             flip(file, units[3].from);
             return std::size_t{0};
         }},
        {"flip_first_unit",
         {0},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             flip(file, middle(units[0]));
             return std::size_t{0};
         }},
        {"flips_in_adjacent_units",
         {2, 3},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             flip(file, middle(units[2]));
             flip(file, middle(units[3]));
             return std::size_t{0};
         }},
        {"flips_apart",
         {1, 4},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             flip(file, middle(units[1]));
             flip(file, units[4].to - 3);
             return std::size_t{0};
         }},
        {"overwritten",
         {2},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             std::fill_n(file.begin() + static_cast<long>(middle(units[2])), 40, 0x55);
             return std::size_t{0};
         }},
        {"cut_out_across_units",
         {2, 3},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             const std::size_t from = middle(units[2]);
             const std::size_t to = middle(units[3]);
             file.erase(file.begin() + static_cast<long>(from),
                        file.begin() + static_cast<long>(to));
             return to - from;
         }},
        {"cut_inside_the_last_unit",
         {5},
         false,
         [](Bytes& file, const std::vector<Unit>& units) {
             file.resize(middle(units[5]));
             return std::size_t{0};
         }},
        {"garbage_after_the_end",
         {},
         true,
         [](Bytes& file, const std::vector<Unit>&) {
             const std::string garbage = "not a frame, not a stream";
             file.insert(file.end(), garbage.begin(), garbage.end());
             return std::size_t{0};
         }},
    };
}

template <class Format>
class Unit_salvage_test : public test::Temp_dir_test {
protected:
    // Runs every damage over a file of `content` and checks each outcome
    // on one thread and on two.
    void check_damages(const Bytes& file, const Bytes& content) {
        const std::vector<Unit> units = Format::units(file);
        ASSERT_EQ(units.size(), 6u) << "units in the file";
        ASSERT_EQ(units.back().to <= file.size(), true);
        ASSERT_EQ(units.back().content_to >= content.size(), true);
        for (unsigned threads : {0u, 3u}) {
            const Salvaged clean = salvage<Format>(file, threads);
            ASSERT_EQ(clean.runs, std::vector<Bytes>{content});
            EXPECT_TRUE(clean.gaps.empty());
        }
        for (const Damage& damage : damages()) {
            SCOPED_TRACE(damage.name);
            Bytes damaged = file;
            const std::size_t removed = damage.apply(damaged, units);
            // Runs of the units kept, and a gap for each run of those lost.
            std::vector<Bytes> runs(1);
            std::vector<IO::Gap> gaps;
            for (std::size_t i = 0; i < units.size(); ++i) {
                const Unit& unit = units[i];
                if (damage.lost.count(i) == 0) {
                    const std::size_t end = std::min(unit.content_to, content.size());
                    runs.back().insert(runs.back().end(),
                                       content.begin() + static_cast<long>(unit.content_from),
                                       content.begin() + static_cast<long>(end));
                    continue;
                }
                if (i > 0 && damage.lost.count(i - 1) == 1) continue;
                std::size_t next = i;
                while (next < units.size() && damage.lost.count(next) == 1) ++next;
                gaps.push_back({unit.from,
                                next < units.size() ? units[next].from - removed : damaged.size(),
                                "", false});
                runs.emplace_back();
            }
            if (damage.tail) gaps.push_back({file.size(), damaged.size(), "", false});
            runs.erase(std::remove_if(runs.begin(), runs.end(),
                                      [](const Bytes& run) { return run.empty(); }),
                       runs.end());

            const Salvaged one = salvage<Format>(damaged, 0);
            EXPECT_TRUE(one.runs == runs) << one.runs.size() << " runs, expected " << runs.size();
            ASSERT_EQ(one.gaps.size(), gaps.size()) << describe(one.gaps);
            for (std::size_t i = 0; i < gaps.size(); ++i) {
                EXPECT_EQ(one.gaps[i].from, gaps[i].from) << "gap " << i;
                EXPECT_EQ(one.gaps[i].to, gaps[i].to) << "gap " << i;
                EXPECT_FALSE(one.gaps[i].record_start) << "gap " << i;
                EXPECT_TRUE(plain_lower_case(one.gaps[i].reason)) << one.gaps[i].reason;
            }
            if (damage.tail) {
                EXPECT_EQ(one.gaps.back().reason.rfind("bytes after the last", 0), 0u);
            }
            if (damage.name == "cut_inside_the_last_unit") {
                EXPECT_EQ(one.gaps.back().reason.rfind("data ends inside a", 0), 0u);
            }
            EXPECT_TRUE(salvage<Format>(damaged, 3, 4096) == one) << "on three threads";
            // Without salvage, three threads fail as one does, after the same bytes.
            const test::Decoded strict = decode_strict(damaged, 0);
            const test::Decoded parallel = decode_strict(damaged, 3);
            EXPECT_FALSE(strict.clean);
            EXPECT_EQ(parallel.message, strict.message);
            EXPECT_TRUE(parallel.bytes == strict.bytes);
        }
    }

    static test::Decoded decode_strict(const Bytes& file, unsigned threads) {
        test::Memory_source source(file.data(), file.size(), 777);
        typename Format::Decoder decoder(source);
        decoder.set_threads(threads);
        return test::decode_all(decoder, 1000);
    }

    // Compresses `content` with a command of the format's own tool.
    Bytes tool(const std::string& command, const Bytes& content) {
        test::write_file(path("in"), content);
        // Placeholders are replaced left to right, never inside a path put
        // in already: a temporary folder's name may hold "IN" or "OUT".
        std::string line;
        for (std::size_t at = 0; at < command.size();) {
            if (command.compare(at, 2, "IN") == 0) {
                line += path("in");
                at += 2;
            } else if (command.compare(at, 3, "OUT") == 0) {
                line += path("out");
                at += 3;
            } else {
                line += command[at++];
            }
        }
        if (!test::shell(line)) return {};
        const std::string out = test::read_file(path("out"));
        return Bytes(out.begin(), out.end());
    }

    Bytes written(const Bytes& content) {
        Format::write(path("file"), content);
        const std::string stored = test::read_file(path("file"));
        return Bytes(stored.begin(), stored.end());
    }
};

using Formats = ::testing::Types<Zstd, Xz, Lz4>;
TYPED_TEST_SUITE(Unit_salvage_test, Formats);

TYPED_TEST(Unit_salvage_test, DamagedFilesOfTheWriter) {
    const Bytes content = sample(TypeParam::unit * 11 / 2);
    this->check_damages(this->written(content), content);
}

TYPED_TEST(Unit_salvage_test, DamagedFilesOfTheFormatsOwnTool) {
    const Bytes content = sample(TypeParam::unit * 11 / 2, 5);
    for (const std::string& command : TypeParam::tool()) {
        SCOPED_TRACE(command);
        const Bytes file = this->tool(command, content);
        ASSERT_FALSE(file.empty());
        this->check_damages(file, content);
    }
}

// Damage in the last unit of a file followed by a second one: decoding
// resumes where the second starts, which is a stream start where the
// format has streams (zstd frames are cut anywhere by writers).
TYPED_TEST(Unit_salvage_test, ResumingAtTheNextStream) {
    const Bytes content = sample(TypeParam::unit * 11 / 2, 9);
    const Bytes file = this->written(content);
    const std::vector<Unit> units = TypeParam::units(file);
    ASSERT_FALSE(units.empty());
    Bytes twice = file;
    flip(twice, middle(units.back()));
    twice.insert(twice.end(), file.begin(), file.end());
    for (unsigned threads : {0u, 3u}) {
        const Salvaged salvaged = salvage<TypeParam>(twice, threads);
        ASSERT_EQ(salvaged.gaps.size(), 1u);
        EXPECT_EQ(salvaged.gaps[0].from, units.back().from);
        EXPECT_EQ(salvaged.gaps[0].to, file.size());
        EXPECT_EQ(salvaged.gaps[0].record_start, TypeParam::streams);
        ASSERT_EQ(salvaged.runs.size(), 2u);
        EXPECT_TRUE(
            salvaged.runs[0] ==
            Bytes(content.begin(), content.begin() + static_cast<long>(units.back().content_from)));
        EXPECT_TRUE(salvaged.runs[1] == content);
    }
}

// An empty file and a file cut inside its first unit: one gap from that
// unit to the end, then the end.
TYPED_TEST(Unit_salvage_test, NothingToResumeAt) {
    const Bytes file = this->written(sample(3000));
    const std::vector<Unit> units = TypeParam::units(file);
    ASSERT_FALSE(units.empty());
    for (const Bytes& damaged : {Bytes{}, Bytes(file.begin(), file.begin() + 20)}) {
        const Salvaged salvaged = salvage<TypeParam>(damaged, 0);
        EXPECT_TRUE(salvaged.runs.empty());
        ASSERT_EQ(salvaged.gaps.size(), 1u);
        EXPECT_EQ(salvaged.gaps[0].from, damaged.empty() ? 0u : units[0].from);
        EXPECT_EQ(salvaged.gaps[0].to, damaged.size());
    }
}

// Every bit flip of a small file of three units: whatever comes out is
// whole units of the content, in order, each once; the reading ends; the
// units the flip did not touch all come out.
TYPED_TEST(Unit_salvage_test, EveryBitFlipDeliversOnlyWholeUnits) {
    const Bytes content = sample(TypeParam::unit * 5 / 2, 3);
    const Bytes file = this->written(content);
    const std::vector<Unit> units = TypeParam::units(file);
    ASSERT_EQ(units.size(), 3u);
    std::set<std::size_t> starts;
    std::set<std::size_t> ends;
    for (const Unit& unit : units) {
        starts.insert(unit.content_from);
        ends.insert(std::min(unit.content_to, content.size()));
    }
    // Some 600 flips, spread over the bytes and the bits of a byte.
    const std::size_t step = std::max<std::size_t>(1, file.size() * 8 / 600) | 1;
    for (std::size_t bit = 0; bit < file.size() * 8; bit += step) {
        Bytes flipped = file;
        flipped[bit / 8] = static_cast<unsigned char>(flipped[bit / 8] ^ (1u << (bit % 8)));
        const Salvaged salvaged = salvage<TypeParam>(flipped, bit % 2 == 0 ? 0 : 2, 1 << 16);
        std::size_t at = 0;
        std::size_t delivered = 0;
        for (const Bytes& run : salvaged.runs) {
            const auto found = std::search(content.begin() + static_cast<long>(at), content.end(),
                                           run.begin(), run.end());
            const auto from = static_cast<std::size_t>(found - content.begin());
            ASSERT_TRUE(found != content.end()) << "bit " << bit;
            ASSERT_EQ(starts.count(from), 1u) << "bit " << bit;
            ASSERT_EQ(ends.count(from + run.size()), 1u) << "bit " << bit;
            at = from + run.size();
            delivered += run.size();
        }
        std::size_t untouched = 0;
        for (const Unit& unit : units)
            if (bit / 8 < unit.from || bit / 8 >= unit.to)
                untouched += std::min(unit.content_to, content.size()) - unit.content_from;
        // A flip outside every unit (a header, an index) may lose the
        // units it governs; inside one, only that unit.
        const bool inside = std::any_of(units.begin(), units.end(), [&](const Unit& unit) {
            return bit / 8 >= unit.from && bit / 8 < unit.to;
        });
        if (inside) {
            EXPECT_GE(delivered, untouched) << "bit " << bit;
        }
    }
}

}  // namespace

namespace {

// A zstd frame larger than the hold limit is delivered as it decodes; its
// failed checksum is a gap from where decoding stood to the end, and the
// bytes delivered are the content's first ones.
TEST(Unit_salvage_large_frame_test, FailedChecksumAfterTheBytesDelivered) {
    const Bytes content = test::counting(IO::Unit_decoder::hold_limit + (1u << 20));
    Bytes file(ZSTD_compressBound(content.size()));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    file.resize(ZSTD_compress2(context, file.data(), file.size(), content.data(), content.size()));
    ZSTD_freeCCtx(context);
    file.back() = static_cast<unsigned char>(file.back() ^ 1);
    for (unsigned threads : {0u, 3u}) {
        const Salvaged salvaged = salvage<Zstd>(file, threads, 1 << 16);
        ASSERT_EQ(salvaged.runs.size(), 1u);
        const Bytes& run = salvaged.runs[0];
        // All but what the last step decoded.
        EXPECT_GT(run.size(), content.size() - (1u << 20));
        EXPECT_TRUE(std::equal(run.begin(), run.end(), content.begin()));
        ASSERT_EQ(salvaged.gaps.size(), 1u);
        EXPECT_GT(salvaged.gaps[0].from, file.size() / 2);
        EXPECT_EQ(salvaged.gaps[0].to, file.size());
        EXPECT_EQ(salvaged.gaps[0].reason, "bad frame checksum");
    }
}

}  // namespace
