// The index beside a record file, end to end: every selection gives the same
// answer with a fresh index as without it, in every format and as several
// writers store them; an index that no longer describes its file is not used
// and says so in one line; damage after a checkpoint is found as without
// the index; a failed build leaves no index.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cli_cases.h"
#include "support.h"

namespace {

using test::Bytes;

const std::string recdump = RECDUMP_BINARY;
const std::string recpack = RECPACK_BINARY;

constexpr std::size_t record_count = 2000;
constexpr std::size_t unit_records = 150;  // records per unit the tools write
const char* const spacing = "3K";

// Record i: a MessagePack string of 10 to 39 bytes that names it, then
// letters that compress about as much as text.
Bytes payload(std::size_t i) {
    std::string body = "r" + std::to_string(i) + "-";
    std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + 1;
    while (body.size() < 10 + (i * 7) % 30) {
        state = state * 1103515245u + 12345u;
        body.push_back(static_cast<char>('a' + (state >> 16) % 26));
    }
    Bytes out{static_cast<unsigned char>(0xA0 | body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Bytes> payloads(std::size_t from, std::size_t to) {
    std::vector<Bytes> out;
    for (std::size_t i = from; i < to; ++i) out.push_back(payload(i));
    return out;
}

std::string hex_lines(std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += test::hex(payload(i)) + "\n";
    return out;
}

// How a fixture is stored: by a format's own tool, a unit of records at a
// time (a command that reads standard input), or by recpack, run after run.
struct Storage {
    std::string name;
    std::string file;
    std::string tool;    // empty: plain; "recpack": recpack -a per unit
    bool whole = false;  // the tool compresses all records at once
};

const std::vector<Storage> storages = {
    {"plain", "data.rec", ""},
    {"zstd", "data.zst", "zstd -q -c"},
    {"xz", "data.xz", "xz -c"},
    {"lz4", "data.lz4", "lz4 -q -c"},
    {"gzip", "data.gz", "gzip -c"},
    {"bzip2", "data.bz2", "bzip2 -c"},
    {"recpack_zstd", "data.zst", "recpack"},
    {"recpack_xz", "data.xz", "recpack"},
    {"recpack_lz4", "data.lz4", "recpack"},
    {"gzip_one_member", "data.gz", "gzip -6 -c", true},
    {"recpack_gzip", "data.gz", "recpack"},
    {"bzip2_one_stream", "data.bz2", "bzip2 -1 -c", true},
    // One lz4 frame of 4 KiB blocks, entered at a block's start.
    {"lz4_one_frame", "data.lz4", "lz4 -q -c -B4096", true},
    {"lz4_linked_blocks", "data.lz4", "lz4 -q -c -B4096 -BD", true},
    {"lz4_block_checksums", "data.lz4", "lz4 -q -c -B4096 -BX", true},
    {"lz4_content_size", "data.lz4", "lz4 -q -c -B4096 --content-size", true},
    // One xz stream of many blocks, each check, decoded on threads (both
    // sizes in the block headers) and on one.
    {"xz_one_stream", "data.xz", "xz -T2 --block-size=2KiB -c", true},
    {"xz_one_stream_crc32", "data.xz", "xz -T1 --check=crc32 --block-size=2KiB -c", true},
    {"xz_one_stream_sha256", "data.xz", "xz -T2 --check=sha256 --block-size=2KiB -c", true},
    {"xz_one_stream_no_check", "data.xz", "xz -T1 --check=none --block-size=2KiB -c", true},
    {"xz_streams_of_blocks", "data.xz", "xz -T2 --block-size=1KiB -c"},
};

class Index_cli : public test::Temp_dir_test {
protected:
    // Writes records [from, to) after what `storage`'s file holds.
    void append(const Storage& storage, std::size_t from, std::size_t to) {
        const std::string file = path(storage.file);
        const std::size_t step = storage.whole ? to - from : unit_records;
        for (std::size_t unit = from; unit < to; unit += step) {
            const std::size_t end = std::min(to, unit + step);
            if (storage.tool == "recpack") {
                const test::Run_result result = test::run_case(
                    recpack,
                    {"append", {"-a", "FILE"}, {}, "", "", 0, test::text(hex_lines(unit, end))},
                    file);
                ASSERT_EQ(result.status, 0) << result.err;
                continue;
            }
            test::write_file(path("unit"), test::records(payloads(unit, end)));
            const std::string tool = storage.tool.empty() ? "cat" : storage.tool;
            ASSERT_TRUE(test::shell(tool + " < '" + path("unit") + "' >> '" + file + "'"));
        }
    }
    void make(const Storage& storage) { append(storage, 0, record_count); }
    // Gives `file` the contents `bytes` and back its modification time, as
    // damage that an index's identity does not see.
    void overwrite_keeping_time(const std::string& file, const std::string& bytes) {
        ASSERT_TRUE(test::shell("cp -p '" + path(file) + "' '" + path("kept") + "'"));
        test::write_file(path(file), bytes);
        ASSERT_TRUE(test::shell("touch -r '" + path("kept") + "' '" + path(file) + "'"));
    }

    test::Run_result dump(std::vector<std::string> args) {
        return test::run_tool(recdump, args, {"", 0, 0, "", false, dir});
    }
    void index(const std::string& file) {
        const test::Run_result result = dump({"--index", "--index-spacing", spacing, file});
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.out, "");
        ASSERT_EQ(result.err, "");
    }
    // The run with the index gives what the run without it gives, and says
    // `note` (or nothing) first on standard error.
    void expect_same(std::vector<std::string> args, const std::string& note = "") {
        std::vector<std::string> without = args;
        without.insert(without.begin(), "--no-index");
        const test::Run_result plain = dump(without);
        const test::Run_result indexed = dump(args);
        std::string shown;
        for (const std::string& arg : args) shown += arg + " ";
        EXPECT_EQ(indexed.out, plain.out) << shown;
        EXPECT_EQ(indexed.status, plain.status) << shown;
        EXPECT_EQ(indexed.err, (note.empty() ? "" : "recdump: " + note + "\n") + plain.err)
            << shown;
    }
};

// Selections that start past the first record, count, or take the tail,
// alone and over two files.
const std::vector<std::vector<std::string>> selections = {
    {"-c"},
    {"-c", "--skip", "1500"},
    {"-c", "--skip", "1500", "-n", "7"},
    {"-c", "--tail", "10"},
    {"-c", "--skip", "5000"},
    {"--skip", "1234", "-n", "3", "--offsets"},
    {"--skip", "1234", "-n", "3", "-J", "--offsets"},
    {"--skip", "999", "-n", "2", "-j"},
    {"--skip", "1999"},
    {"--skip", "2000"},
    {"--tail", "3", "--offsets"},
    {"--tail", "2500", "-c"},
    {"--skip", "100", "--tail", "2", "-J", "--offsets"},
    {"--stats", "--skip", "1700"},
    {"--stats", "--tail", "40", "-J"},
    // --where counts other records than the index does: it reads them.
    {"-c", "--where", ". == \"nothing\""},
    {"--skip", "1500", "-n", "2", "--where", ". != \"nothing\"", "--offsets"},
};

TEST_F(Index_cli, SameAnswersWithAndWithoutTheIndexInEveryFormat) {
    for (const Storage& storage : storages) {
        SCOPED_TRACE(storage.name);
        ASSERT_NO_FATAL_FAILURE(make(storage));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        for (std::vector<std::string> args : selections) {
            args.push_back(storage.file);
            expect_same(args);
            // Two files: the selection counts across them, each has its index.
            args.push_back(storage.file);
            expect_same(args);
        }
        ASSERT_TRUE(
            test::shell("rm -f '" + path(storage.file) + "' '" + path(storage.file) + ".rdx'"));
    }
}

TEST_F(Index_cli, CheckpointsEverySpacingForTheFormatsThatResume) {
    // Plain data resumes at any record, zstd frames at their start, xz at
    // a stream's or a block's, gzip at a member's or a deflate block's
    // start, bzip2 at a stream's or a block's (one stream of one block has
    // none), lz4 at a frame's or at a block's inside it.
    const std::vector<std::pair<std::string, bool>> expected = {{"plain", true},
                                                                {"zstd", true},
                                                                {"xz", true},
                                                                {"lz4", true},
                                                                {"gzip", true},
                                                                {"bzip2", true},
                                                                {"gzip_one_member", true},
                                                                {"bzip2_one_stream", false},
                                                                {"lz4_one_frame", true},
                                                                {"lz4_linked_blocks", true},
                                                                {"xz_one_stream", true},
                                                                {"xz_one_stream_crc32", true}};
    for (const auto& entry : expected) {
        // Not a structured binding: lambdas of C++17 cannot capture one.
        const std::string& name = entry.first;
        const bool checkpoints = entry.second;
        const Storage& storage = *std::find_if(storages.begin(), storages.end(),
                                               [&](const Storage& s) { return s.name == name; });
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(make(storage));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        const std::string bytes = test::read_file(path(storage.file + ".rdx"));
        // A header of 80 bytes, its count of checkpoints at 72.
        std::size_t count = 0;
        for (std::size_t i = 0; i < 8; ++i)
            count |= std::size_t{static_cast<unsigned char>(bytes[72 + i])} << (8 * i);
        if (checkpoints) {
            EXPECT_GT(count, name == "gzip_one_member" ? 0u : 10u);
        } else {
            EXPECT_EQ(count, 0u);
        }
        if (name.compare(0, 13, "xz_one_stream") == 0) {
            // The last checkpoint is at the last block, as xz lists them,
            // whatever the spacing.
            ASSERT_EQ(dump({"--index", "--index-spacing", "15K", storage.file}).status, 0);
            const std::string sparse = test::read_file(path(storage.file + ".rdx"));
            const auto number = [&](std::size_t at) {
                std::uint64_t value = 0;
                for (std::size_t i = 0; i < 8; ++i)
                    value |= std::uint64_t{static_cast<unsigned char>(sparse[at + i])} << (8 * i);
                return value;
            };
            std::uint64_t last = 0;
            for (std::size_t at = 80, i = 0; i < number(72); ++i) {
                last = number(at);
                at += 56 + number(at + 48);
            }
            ASSERT_TRUE(test::shell("xz --robot -lvv '" + path(storage.file) +
                                    "' | awk -F'\t' '$1 == \"block\" { at = $5 } END { print at "
                                    "}' > '" +
                                    path("blocks") + "'"));
            EXPECT_EQ(std::to_string(last) + "\n", test::read_file(path("blocks")));
        }
        ASSERT_TRUE(test::shell("rm -f '" + path(storage.file) + "'"));
    }
}

// Each way an index stops describing its file: the run reads without it,
// gives the answer it gives with --no-index, and says why first.
TEST_F(Index_cli, AnIndexThatNoLongerDescribesItsFileIsNotUsed) {
    const std::string changed =
        "index [data.zst.rdx] does not match [data.zst] (changed since it was written); reading "
        "without it";
    const std::string damaged =
        "index [data.zst.rdx] does not match [data.zst] (damaged); reading without it";
    const Storage& storage = storages[1];
    struct Change {
        std::string name;
        std::function<void()> apply;
        std::string note;
    };
    const std::vector<Change> changes = {
        // recpack extends the index with the file: nothing to say.
        {"appended by recpack",
         [&] {
             append({"", "data.zst", "recpack"}, 2000, 2010);
         },
         ""},
        {"appended by another writer", [&] { append(storage, 2000, 2010); }, changed},
        {"truncated",
         [&] { ASSERT_TRUE(test::shell("truncate -s -100 '" + path("data.zst") + "'")); }, changed},
        {"replaced by a file of the same size and time",
         [&] {
             std::string bytes = test::read_file(path("data.zst"));
             bytes[bytes.size() - 20] ^= 1;
             test::write_file(path("other"), bytes);
             ASSERT_TRUE(test::shell("touch -r '" + path("data.zst") + "' '" + path("other") +
                                     "' && mv '" + path("other") + "' '" + path("data.zst") + "'"));
         },
         changed},
        {"index bit flipped",
         [&] {
             std::string bytes = test::read_file(path("data.zst.rdx"));
             bytes[90] ^= 4;
             test::write_file(path("data.zst.rdx"), bytes);
         },
         damaged},
        {"index cut short",
         [&] { ASSERT_TRUE(test::shell("truncate -s 50 '" + path("data.zst.rdx") + "'")); },
         damaged},
        {"not an index", [&] { test::write_file(path("data.zst.rdx"), std::string("hello\n")); },
         "index [data.zst.rdx] does not match [data.zst] (not an index); reading without it"},
        {"index of another file",
         [&] {
             append({"", "other.zst", "zstd -q -c"}, 0, 300);
             index("other.zst");
             ASSERT_TRUE(
                 test::shell("mv '" + path("other.zst.rdx") + "' '" + path("data.zst.rdx") + "'"));
         },
         changed},
        {"read as another format",
         [&] {
             ASSERT_TRUE(test::shell(
                 "cd '" + dir + "' && cp -p data.zst data.rec && cp data.zst.rdx data.rec.rdx"));
         },
         ""},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        ASSERT_TRUE(test::shell("rm -f '" + dir + "'/*"));
        ASSERT_NO_FATAL_FAILURE(make(storage));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        ASSERT_NO_FATAL_FAILURE(change.apply());
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-c", "data.zst"},
              std::vector<std::string>{"--skip", "1500", "-n", "2", "--offsets", "data.zst"},
              std::vector<std::string>{"--tail", "2", "data.zst"}})
            expect_same(args, change.note);
        // --no-index says nothing.
        EXPECT_EQ(dump({"--no-index", "-c", "data.zst"}).err.find("index ["), std::string::npos);
    }
    // The zstd index beside a file read as plain data.
    expect_same({"-F", "plain", "-c", "data.rec"},
                "index [data.rec.rdx] does not match [data.rec] (made for another format); "
                "reading without it");
}

// A damaged file gets no index, and loses the one it had; the build fails
// with the message a read gives.
TEST_F(Index_cli, ADamagedFileGetsNoIndex) {
    for (const std::size_t number : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
        const Storage& storage = storages[number];
        SCOPED_TRACE(storage.name);
        ASSERT_TRUE(test::shell("rm -f '" + dir + "'/*"));
        ASSERT_NO_FATAL_FAILURE(make(storage));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        ASSERT_TRUE(test::shell("truncate -s -3 '" + path(storage.file) + "'"));
        const test::Run_result built = dump({"--index", storage.file});
        EXPECT_EQ(built.status, 2);
        EXPECT_EQ(built.out, "");
        // The reading's message, without the hint of a reading that prints.
        const std::string read = dump({"--no-index", "-c", storage.file}).err;
        ASSERT_FALSE(built.err.empty());
        EXPECT_EQ(read.substr(0, built.err.size() - 1), built.err.substr(0, built.err.size() - 1));
        struct stat status;
        EXPECT_NE(::stat(path(storage.file + ".rdx").c_str(), &status), 0) << "an index was left";
    }
}

// An index is trusted as far as its identity reaches. Damage between the
// first and last 64 KiB that keeps the size and the time: a read that
// starts at a checkpoint before it finds it exactly as without the index;
// one that starts after it never reads it.
TEST_F(Index_cli, DamageAfterTheStartingCheckpointIsFoundAsWithoutTheIndex) {
    constexpr std::size_t many = 16000;
    for (const std::size_t number :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{9},
          std::size_t{11}, std::size_t{12}, std::size_t{13}, std::size_t{14}, std::size_t{15},
          std::size_t{16}, std::size_t{20}}) {
        const Storage& storage = storages[number];
        SCOPED_TRACE(storage.name);
        ASSERT_TRUE(test::shell("rm -f '" + dir + "'/*"));
        ASSERT_NO_FATAL_FAILURE(append(storage, 0, many));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        std::string bytes = test::read_file(path(storage.file));
        ASSERT_GT(bytes.size(), 3u * 65536) << "the damage must stay clear of both ends";
        std::size_t middle = bytes.size() / 2;
        if (storage.tool.empty()) {
            // A length field that announces 2 GiB.
            std::size_t offset = 0;
            for (std::size_t i = 0; offset < middle; ++i) offset += 4 + payload(i).size();
            middle = offset;
            bytes[middle] = '\x7F';
        } else {
            bytes[middle] = static_cast<char>(bytes[middle] ^ 0x55);
        }
        ASSERT_NO_FATAL_FAILURE(overwrite_keeping_time(storage.file, bytes));
        // To the end: gzip checks its one member only there.
        for (const char* skip : {"1000", "6000"}) {
            const std::vector<std::string> args = {"--skip", skip, "--offsets", storage.file};
            expect_same(args);
            EXPECT_EQ(dump(args).status, 2);
        }
        const test::Run_result past = dump({"--skip", "15000", "-n", "1", storage.file});
        EXPECT_EQ(past.status, 0) << past.err;
        EXPECT_EQ(past.out, hex_lines(15000, 15001));
    }
}

// Reading on from a block of an xz stream, the stream's index and footer are
// still checked against all of its blocks: damage in them, after the
// checkpoint and clear of the file's ends, fails as without the index, on
// threads and on one, also where their own CRC32 was made to match; a read
// that starts in the next stream never reads them.
TEST_F(Index_cli, DamageInAnXzStreamsIndexOrFooterIsFoundFromACheckpointInside) {
    const Storage& storage = storages[16];
    ASSERT_NO_FATAL_FAILURE(append(storage, 0, 8000));
    const std::string first = test::read_file(path(storage.file));
    ASSERT_NO_FATAL_FAILURE(append(storage, 8000, 16000));
    ASSERT_NO_FATAL_FAILURE(index(storage.file));
    ASSERT_GT(first.size(), 65536u);
    ASSERT_GT(test::read_file(path(storage.file)).size() - first.size(), 65536u);
    // The footer: CRC32, backward size, flags, magic; the index before it,
    // its CRC32 last.
    std::size_t backward = 0;
    for (std::size_t i = 0; i < 4; ++i)
        backward |= std::size_t{static_cast<unsigned char>(first[first.size() - 8 + i])} << (8 * i);
    const std::size_t footer = first.size() - 12;
    const std::size_t index_at = footer - (backward + 1) * 4;
    const auto seal = [](std::string& bytes, std::size_t from, std::size_t to) {
        const std::uint32_t crc =
            lzma_crc32(reinterpret_cast<const std::uint8_t*>(bytes.data() + from), to - from, 0);
        for (std::size_t i = 0; i < 4; ++i) bytes[to + i] = static_cast<char>(crc >> (8 * i));
    };
    struct Damage {
        std::string name;
        std::function<void(std::string&)> apply;
    };
    const std::vector<Damage> damages = {
        {"a record of the index", [&](std::string& bytes) { bytes[index_at + 4] ^= 1; }},
        {"a record of the index, its CRC32 made to match",
         [&](std::string& bytes) {
             bytes[index_at + 4] ^= 1;
             seal(bytes, index_at, footer - 4);
         }},
        {"the index's CRC32", [&](std::string& bytes) { bytes[footer - 2] ^= 1; }},
        {"the footer's CRC32", [&](std::string& bytes) { bytes[footer + 1] ^= 1; }},
        {"the footer's backward size, its CRC32 made to match",
         [&](std::string& bytes) {
             bytes[footer + 4] ^= 1;
             seal(bytes, footer + 4, footer);
         }},
        {"the footer's check, its CRC32 made to match",
         [&](std::string& bytes) {
             bytes[footer + 9] = 0x0A;  // SHA-256 for CRC64
             seal(bytes, footer + 4, footer);
         }},
    };
    ASSERT_TRUE(test::shell("cd '" + dir + "' && cp -p data.xz kept && cp data.xz.rdx kept.rdx"));
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        std::string bytes = test::read_file(path("kept"));
        damage.apply(bytes);
        test::write_file(path(storage.file), bytes);
        ASSERT_TRUE(
            test::shell("cd '" + dir + "' && touch -r kept data.xz && cp kept.rdx data.xz.rdx"));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--skip", "3000", "--offsets", storage.file},
              std::vector<std::string>{"--skip", "7990", "-J", storage.file},
              std::vector<std::string>{"-T", "1", "--skip", "3000", storage.file}}) {
            expect_same(args);
            EXPECT_EQ(dump(args).status, 2);
        }
        const test::Run_result later = dump({"--skip", "12000", "-n", "1", storage.file});
        EXPECT_EQ(later.status, 0) << later.err;
        EXPECT_EQ(later.out, hex_lines(12000, 12001));
    }
}

// recpack's check of the end walks from the index's last checkpoint: damage
// after it, in a unit that began before it (one lz4 frame), refuses the
// append with the message a check from the start gives.
TEST_F(Index_cli, AnAppendRefusesDamageAfterTheLastCheckpointAsWithoutTheIndex) {
    // Payloads that do not compress, so that the last 256 KiB block reaches
    // back past the 64 KiB at the end that the index's identity hashes.
    std::vector<Bytes> noise;
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < 300; ++i) {
        Bytes bin{0xC5, 0x0F, 0xA0};  // bin 16 of 4,000 bytes
        for (std::size_t k = 0; k < 4000; ++k) {
            state = state * 1103515245u + 12345u;
            bin.push_back(static_cast<unsigned char>(state >> 24));
        }
        noise.push_back(std::move(bin));
    }
    test::write_file(path("unit"), test::records(noise));
    ASSERT_TRUE(test::shell("lz4 -q -c -B5 < '" + path("unit") + "' > '" + path("data.lz4") + "'"));
    ASSERT_NO_FATAL_FAILURE(index("data.lz4"));
    std::string bytes = test::read_file(path("data.lz4"));
    ASSERT_GT(bytes.size(), 1000000u);
    bytes[bytes.size() - 100000] ^= 0x55;
    ASSERT_NO_FATAL_FAILURE(overwrite_keeping_time("data.lz4", bytes));
    const auto append_one = [&] {
        return test::run_case(
            recpack, {"append", {"-a", "FILE"}, {}, "", "", 0, test::text(hex_lines(0, 1))},
            path("data.lz4"));
    };
    const test::Run_result indexed = append_one();
    ASSERT_TRUE(test::shell("rm '" + path("data.lz4.rdx") + "'"));
    const test::Run_result unindexed = append_one();
    EXPECT_EQ(unindexed.status, 2);
    EXPECT_NE(unindexed.err.find("it does not end cleanly"), std::string::npos) << unindexed.err;
    EXPECT_EQ(indexed.err, unindexed.err);
    EXPECT_EQ(indexed.status, unindexed.status);
}

// With threads, a single gzip member is decoded from its checkpoints at
// once: the same output, failures and messages as on one thread, damage in
// a later span included; a stale index is not used and says so.
TEST_F(Index_cli, ThreadsDecodeAGzipMemberFromItsCheckpointsAsOneThreadDoes) {
    constexpr std::size_t many = 16000;
    const Storage& storage = storages[9];
    const std::string changed =
        "recdump: index [data.gz.rdx] does not match [data.gz] (changed since it was written); "
        "reading without it\n";
    const auto same = [&](std::vector<std::string> args, const std::string& note) {
        std::vector<std::string> one = args, three = args;
        one.insert(one.begin(), {"-T", "1"});
        three.insert(three.begin(), {"-T", "3"});
        const test::Run_result expected = dump(one);
        const test::Run_result got = dump(three);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, note + expected.err);
        EXPECT_EQ(got.status, expected.status);
        return expected;
    };
    struct Change {
        std::string name;
        std::function<void(std::string&)> apply;  // to the file's bytes; none: unchanged
        int status;
    };
    const std::vector<Change> changes = {
        {"fresh", nullptr, 0},
        // Past the first spans and clear of both ends, which the identity hashes.
        {"damaged in a later span", [](std::string& bytes) { bytes[bytes.size() * 3 / 5] ^= 0x55; },
         2},
        {"damaged near the end", [](std::string& bytes) { bytes[bytes.size() - 70000] ^= 0x10; },
         2},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        ASSERT_TRUE(test::shell("rm -f '" + dir + "'/*"));
        ASSERT_NO_FATAL_FAILURE(append(storage, 0, many));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        if (change.apply) {
            std::string bytes = test::read_file(path(storage.file));
            ASSERT_GT(bytes.size(), 3u * 65536);
            change.apply(bytes);
            ASSERT_NO_FATAL_FAILURE(overwrite_keeping_time(storage.file, bytes));
        }
        const test::Run_result whole = same({storage.file}, "");
        EXPECT_EQ(whole.status, change.status) << whole.err;
        if (change.status == 0) {
            EXPECT_EQ(whole.out, hex_lines(0, many));
        }
        same({"-J", "--offsets", storage.file}, "");
        // Stops while spans after it decode.
        same({"-n", "3", storage.file}, "");
    }
    // Appended by another writer: read from the start as one thread reads,
    // and the stale index noted whatever the thread count.
    ASSERT_TRUE(test::shell("rm -f '" + dir + "'/*"));
    ASSERT_NO_FATAL_FAILURE(append(storage, 0, many));
    ASSERT_NO_FATAL_FAILURE(index(storage.file));
    ASSERT_NO_FATAL_FAILURE(append(storage, many, many + 10));
    const test::Run_result appended = same({storage.file}, "");
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(appended.err, changed);
    EXPECT_EQ(appended.out, hex_lines(0, many + 10));
}

// recpack keeps an index up to date: it writes one with --index or where
// the target has one, and -a extends a fresh one from its last checkpoint
// (at its spacing) to the same index a build from the start gives.
TEST_F(Index_cli, RecpackWritesAndExtendsTheIndex) {
    // Written by recpack, or by a format's tool (one gzip member, one bzip2
    // stream), then appended to by recpack.
    const Storage plain{"plain", "data.rec", "recpack"};
    const Storage bzip2{"recpack_bzip2", "data.bz2", "recpack"};
    const Storage gzip{"", "data.gz", "recpack"};
    const std::vector<std::pair<Storage, Storage>> cases = {{plain, plain},
                                                            {storages[6], storages[6]},
                                                            {storages[7], storages[7]},
                                                            {storages[10], storages[10]},
                                                            {bzip2, bzip2},
                                                            {storages[9], gzip},
                                                            {storages[11], bzip2},
                                                            {storages[12], storages[8]},
                                                            {storages[13], storages[8]},
                                                            {storages[16], storages[7]}};
    for (const auto& written_appended : cases) {
        const Storage& storage = written_appended.first;
        const Storage& appender = written_appended.second;
        SCOPED_TRACE(storage.name);
        ASSERT_TRUE(test::shell("rm -f '" + dir + "'/*"));
        ASSERT_NO_FATAL_FAILURE(append(storage, 0, 4000));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        ASSERT_NO_FATAL_FAILURE(append(appender, 4000, 4600));
        const std::string extended = test::read_file(path(storage.file + ".rdx"));
        ASSERT_NO_FATAL_FAILURE(index(storage.file));
        EXPECT_EQ(extended, test::read_file(path(storage.file + ".rdx")));
        expect_same({"--skip", "4500", "-n", "2", "--offsets", storage.file});
        expect_same({"-c", storage.file});
        // A stale index is written anew.
        ASSERT_TRUE(test::shell("touch '" + path(storage.file) + "'"));
        ASSERT_NO_FATAL_FAILURE(append(appender, 4600, 4610));
        expect_same({"--tail", "2", storage.file});
    }
    // --index on a new file, which then keeps it.
    const test::Run_result written = test::run_case(
        recpack, {"write", {"--index", "FILE"}, {}, "", "", 0, test::text(hex_lines(0, 5))},
        path("new.zst"));
    ASSERT_EQ(written.status, 0) << written.err;
    // The totals and checkpoints, after the spacing and before the CRC.
    const auto body = [](const std::string& bytes) { return bytes.substr(56, bytes.size() - 60); };
    const std::string first = test::read_file(path("new.zst.rdx"));
    ASSERT_NO_FATAL_FAILURE(index("new.zst"));
    EXPECT_EQ(body(first), body(test::read_file(path("new.zst.rdx"))));
    expect_same({"-c", "new.zst"});
}

TEST_F(Index_cli, UsageErrors) {
    const std::vector<test::Cli_case> cases = {
        {"index with count",
         {"--index", "-c", "FILE"},
         {},
         "",
         "recdump: --index and -c (--count) exclude each other\n",
         1},
        {"index with skip",
         {"--index", "--skip", "1", "FILE"},
         {},
         "",
         "recdump: --index and --skip exclude each other\n",
         1},
        {"spacing without index",
         {"--index-spacing", "1M", "FILE"},
         {},
         "",
         "recdump: --index-spacing needs --index\n",
         1},
        {"bad spacing",
         {"--index", "--index-spacing", "0", "FILE"},
         {},
         "",
         "Invalid spacing [0] for --index-spacing, a number of bytes from 1 to 1024G is "
         "expected\n",
         1},
        {"standard input",
         {"--index", "-"},
         {},
         "",
         "[Index::build_index()] - Error: [IO error] - Description: [Cannot index standard "
         "input: an index describes a file]\n",
         2},
    };
    test::write_file(path("data.rec"), test::records(payloads(0, 3)));
    for (const test::Cli_case& c : cases) test::expect_case(recdump, c, path("data.rec"));
    // An index is never written through a link where it goes.
    ASSERT_TRUE(
        test::shell("cd '" + dir + "' && echo kept > elsewhere && ln -s elsewhere data.rec.rdx"));
    const test::Run_result linked = dump({"--index", "data.rec"});
    EXPECT_EQ(linked.status, 2);
    EXPECT_NE(linked.err.find("it is a symbolic link"), std::string::npos) << linked.err;
    EXPECT_EQ(test::read_file(path("elsewhere")), "kept\n");
}

}  // namespace
