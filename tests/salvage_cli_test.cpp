// recdump --salvage from the command line: a clean file prints what it
// prints without the option, damage gets its lines on standard error, a
// summary and status 2, and the option meets the others as they expect.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_cases.h"
#include "records/record_format.h"
#include "support.h"

namespace {

using test::Bytes;
using test::Cli_case;

const std::string binary = RECDUMP_BINARY;

// Record i holds the MessagePack map {"k": i}: 10 bytes a record.
Bytes small_records(unsigned count) {
    std::vector<Bytes> payloads;
    for (unsigned i = 0; i < count; ++i)
        payloads.push_back({0x81, 0xA1, 'k', 0xCD, static_cast<unsigned char>(i >> 8),
                            static_cast<unsigned char>(i)});
    return test::records(payloads);
}

// 5000 records {"i": i, "s": 5 to 40 letters of ten}, the letters from a
// fixed generator: data that compresses, but not to repetitions that a
// damaged decoder could copy into records of their own.
std::vector<Bytes> lettered_payloads() {
    std::vector<Bytes> payloads;
    std::uint64_t state = 1;
    const auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>(state >> 33);
    };
    for (unsigned i = 0; i < 5000; ++i) {
        const unsigned size = 5 + next() % 36;
        Bytes payload = {0x82,
                         0xA1,
                         'i',
                         0xCE,
                         static_cast<unsigned char>(i >> 24),
                         static_cast<unsigned char>(i >> 16),
                         static_cast<unsigned char>(i >> 8),
                         static_cast<unsigned char>(i),
                         0xA1,
                         's',
                         0xD9,
                         static_cast<unsigned char>(size)};
        for (unsigned k = 0; k < size; ++k)
            payload.push_back(static_cast<unsigned char>('a' + next() % 10));
        payloads.push_back(payload);
    }
    return payloads;
}

Bytes lettered_records() {
    return test::records(lettered_payloads());
}

std::uint32_t little_endian_32(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = value << 8 | bytes[at + i];
    return value;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Salvage_cli : public test::Temp_dir_test {
protected:
    // 20 records, record 7's length field set to `length`.
    std::string damaged(const std::string& name, std::uint32_t length) {
        Bytes bytes = small_records(20);
        Records::encode_length(length, bytes.data() + 70);
        test::write_file(path(name), bytes);
        return path(name);
    }
};

TEST_F(Salvage_cli, CleanFilePrintsWhatItPrintsWithout) {
    test::write_file(path("clean.rec"), small_records(30));
    test::write_file(path("empty.rec"), Bytes{});
    const std::vector<std::vector<std::string>> option_sets = {{},
                                                               {"-j"},
                                                               {"-J"},
                                                               {"-c"},
                                                               {"--stats"},
                                                               {"--offsets"},
                                                               {"--skip", "3", "-n", "4"},
                                                               {"--tail", "2"},
                                                               {"-J", "--offsets"}};
    for (const char* file : {"clean.rec", "empty.rec"}) {
        for (auto options : option_sets) {
            options.push_back("FILE");
            Cli_case c{file, options, {}, "", "", 0};
            for (const std::string& option : options) c.name += " " + option;
            c.out = test::run_case(binary, c, path(file)).out;
            for (const char* salvage : {"--salvage", "--salvage-unverified"}) {
                Cli_case salvaging = c;
                salvaging.args.insert(salvaging.args.begin(), salvage);
                test::expect_case(binary, salvaging, path(file));
            }
        }
    }
}

TEST_F(Salvage_cli, DamageIsReportedAndTheRestPrinted) {
    const std::string file = damaged("bad.rec", 3);
    // Records 7 (damaged) and 8 (the first of the chain found) are lost.
    std::string expected;
    for (unsigned i = 0; i < 20; ++i) {
        if (i == 7 || i == 8) continue;
        expected += "81A16BCD00" + std::string(1, "0123456789ABCDEF"[i >> 4]) +
                    std::string(1, "0123456789ABCDEF"[i & 15]) + "\n";
    }
    const Cli_case cases[] = {
        {"salvage",
         {"--salvage", "FILE"},
         {},
         expected,
         "recdump: skipped bytes 70-89 (payload is not one MessagePack value); records found by "
         "search resume at offset 90\n"
         "recdump: salvage skipped 1 damaged stretch: 20 bytes in no record\n",
         2},
        // The answers count what was salvaged; places are in the data as it stands.
        {"count", {"--salvage", "-c", "FILE"}, {}, "18\n", std::nullopt, 2},
        {"offsets of the tail",
         {"--salvage", "--tail", "1", "--offsets", "FILE"},
         {},
         "17\t190\t6\t81A16BCD0013\n",
         std::nullopt,
         2},
        {"skip and head",
         {"--salvage", "--skip", "7", "-n", "1", "-J", "FILE"},
         {},
         "{\"k\":9}\n",
         std::nullopt,
         2},
        // -n satisfied before the damage: nothing was skipped.
        {"head before the damage", {"--salvage", "-n", "5", "FILE"}, {}, std::nullopt, "", 0},
        // A plain file has no unit to fail: the same records, and none unverified.
        {"unverified",
         {"--salvage-unverified", "FILE"},
         {},
         expected,
         "recdump: skipped bytes 70-89 (payload is not one MessagePack value); records found by "
         "search resume at offset 90\n"
         "recdump: salvage skipped 1 damaged stretch: 20 bytes in no record, 0 records from "
         "unverified data\n",
         2},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, file);
}

// A payload may hold a record file. When its record's length is damaged,
// the search finds that file's records, which run straight into the true
// ones after it: nothing in the bytes tells them apart, so they print, and
// the line says that the records were found by search.
TEST_F(Salvage_cli, RecordsInsideADamagedPayloadAreSaidToBeFoundBySearch) {
    std::vector<Bytes> inner;
    for (unsigned char i = 0; i < 20; ++i)
        inner.push_back({0x81, 0xA5, 'i', 'n', 'n', 'e', 'r', i});
    const Bytes file = test::records(inner);
    Bytes holding = {0x82, 0xA1, 'n', 0x01, 0xA4, 'f', 'i', 'l', 'e', 0xC6, 0, 0, 0, 0};
    Records::encode_length(static_cast<std::uint32_t>(file.size()), holding.data() + 10);
    holding.insert(holding.end(), file.begin(), file.end());
    Bytes bytes = test::records({{0x81, 0xA1, 'n', 0x00}, holding, {0x81, 0xA1, 'n', 0x02}});
    bytes[8 + 3] ^= 0x01;  // record 1's length, one bit
    test::write_file(path("held.rec"), bytes);
    std::string expected = "{\"n\":0}\n";
    for (unsigned i = 1; i < 20; ++i) expected += "{\"inner\":" + std::to_string(i) + "}\n";
    expected += "{\"n\":2}\n";
    test::expect_case(
        binary,
        {"held file",
         {"--salvage", "-J", "FILE"},
         {},
         expected,
         "recdump: skipped bytes 8-37 (payload is not one MessagePack value); records found "
         "by search resume at offset 38\n"
         "recdump: salvage skipped 1 damaged stretch: 30 bytes in no record\n",
         2},
        path("held.rec"));
}

TEST_F(Salvage_cli, SeveralFilesNameTheOneDamaged) {
    test::write_file(path("a.rec"), small_records(3));
    const std::string bad = damaged("b.rec", 0x7FFFFFFF);
    test::expect_case(binary,
                      {"second damaged",
                       {"--salvage", "-c", path("a.rec"), "FILE"},
                       {},
                       "21\n",
                       "recdump: skipped bytes 70-89 (payload is not one MessagePack value); "
                       "records found by search resume at offset 90 in [FILE]\n"
                       "recdump: salvage skipped 1 damaged stretch: 20 bytes in no record\n",
                       2},
                      bad);
}

TEST_F(Salvage_cli, AnyPayloadResumesOnlyWhereAStreamStarts) {
    const std::string file = damaged("bad.rec", 0x7FFFFFFF);
    test::expect_case(binary,
                      {"count",
                       {"--salvage-any", "-c", "FILE"},
                       {},
                       "7\n",
                       "recdump: skipped bytes 70-199 (record runs past the end of the data); no "
                       "record resumes after them\n"
                       "recdump: salvage skipped 1 damaged stretch: 130 bytes in no record\n",
                       2},
                      file);
    // Payloads that are not MessagePack: --salvage calls them damage.
    test::write_file(path("hex.rec"), test::records({{0xC1}, {0x01}}));
    const Cli_case cases[] = {
        {"any payload", {"--salvage-any", "FILE"}, {}, "C1\n01\n", std::nullopt, 0},
        {"MessagePack only", {"--salvage", "FILE"}, {}, std::nullopt, std::nullopt, 2},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, path("hex.rec"));
}

TEST_F(Salvage_cli, BothKindsTogetherAreAUsageError) {
    test::write_file(path("a.rec"), small_records(1));
    const Cli_case cases[] = {
        {"both",
         {"--salvage", "--salvage-any", "FILE"},
         {},
         std::nullopt,
         "recdump: --salvage and --salvage-any exclude each other\n",
         1},
        {"any and unverified",
         {"--salvage-any", "--salvage-unverified", "FILE"},
         {},
         std::nullopt,
         "recdump: --salvage-any and --salvage-unverified exclude each other\n",
         1},
        // The unverified records come on top of --salvage's.
        {"salvage and unverified",
         {"--salvage", "--salvage-unverified", "-c", "FILE"},
         {},
         "1\n",
         "",
         0},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, path("a.rec"));
}

// A unit made whole by xz (one block), lz4 (one frame, no block
// checksums), gzip (one member) or zstd (one frame with a checksum) fails
// its check when a byte inside it is flipped, a bzip2 block when its CRC is: by default none of its
// records print under --salvage (nor without it, but for gzip, which
// prints as it decodes), and the message says how to have them; --salvage-unverified prints the
// records decoded before the failure that pass the checks, as many as decompressing it to a pipe
// gives, and the summary says they are unverified. The flipped bytes are ones where the records at
// the damage do not survive as altered values.
TEST_F(Salvage_cli, AUnitThatFailsItsCheckGivesItsRecordsOnlyWhenAsked) {
    const Bytes original = lettered_records();
    test::write_file(path("all.rec"), original);
    const std::string hex_lines = test::run_tool(binary, {path("all.rec")}).out;
    const std::vector<std::string> lines = lines_of(hex_lines);
    const std::set<std::string> originals(lines.begin(), lines.end());
    const std::string hint =
        "; --salvage-unverified prints the records decoded before the failure, unverified";
    struct Format {
        const char* name;
        const char* compress;    // all.rec to the file named
        const char* decompress;  // to standard output
        unsigned percent;        // where the byte flipped is, in the stored file
        bool held = true;        // its unit is held for its check without --salvage too
        std::size_t at = 0;      // else the byte flipped, when not 0
    };
    const Format formats[] = {
        {"one.xz", "xz -T1 -c all.rec > one.xz", "xz -dc", 70},
        {"one.lz4", "lz4 -q -c all.rec > one.lz4", "lz4 -dc", 65},
        {"one.gz", "gzip -n -c < all.rec > one.gz", "gzip -dc", 60, false},
        {"one.zst", "zstd -q -c all.rec > one.zst", "zstd -dc", 70},
        // The block CRC, after "BZh9" and the block's magic.
        {"one.bz2", "bzip2 -c all.rec > one.bz2", "bzip2 -dc", 0, true, 11},
    };
    for (const Format& format : formats) {
        SCOPED_TRACE(format.name);
        ASSERT_TRUE(test::shell("cd " + dir + " && " + format.compress));
        const std::string file = path(format.name);
        const std::string stored = test::read_file(file);
        Bytes bytes(stored.begin(), stored.end());
        bytes[format.at != 0 ? format.at : bytes.size() * format.percent / 100] ^= 0xFF;
        test::write_file(file, bytes);
        // What the format's own tool decodes before it fails, salvaged as plain data.
        const std::string piped = path("piped.txt");
        ASSERT_TRUE(test::shell(std::string(format.decompress) + " " + file + " 2>/dev/null | " +
                                binary + " --salvage -c - > " + piped + " 2>/dev/null; true"));
        const std::uint64_t piped_count = std::stoull(test::read_file(piped));
        ASSERT_GT(piped_count, 0u);
        const Cli_case cases[] = {
            {"unverified",
             {"--salvage-unverified", "FILE"},
             {},
             std::nullopt,
             std::nullopt,
             2,
             std::nullopt,
             [&](const test::Run_result& result) {
                 const std::vector<std::string> printed = lines_of(result.out);
                 EXPECT_GE(printed.size(), piped_count);
                 for (const std::string& line : printed)
                     EXPECT_EQ(originals.count(line), 1u) << "not a record of the file: " << line;
                 const std::string summary =
                     ", " + std::to_string(printed.size()) + " records from unverified data\n";
                 ASSERT_GE(result.err.size(), summary.size());
                 EXPECT_EQ(result.err.substr(result.err.size() - summary.size()), summary);
                 EXPECT_NE(result.err.find(" decompressed bytes decoded before the failure were "
                                           "read unverified\n"),
                           std::string::npos)
                     << result.err;
                 EXPECT_EQ(result.err.find(hint), std::string::npos) << result.err;
             }},
            {"salvage",
             {"--salvage", "FILE"},
             {},
             "",
             std::nullopt,
             2,
             std::nullopt,
             [&](const test::Run_result& result) {
                 const std::vector<std::string> err = lines_of(result.err);
                 ASSERT_EQ(err.size(), 2u) << result.err;
                 EXPECT_EQ(err[0].find("recdump: skipped compressed bytes "), 0u) << err[0];
                 EXPECT_EQ(err[0].substr(err[0].size() - hint.size()), hint);
                 EXPECT_EQ(err[1].find("records from unverified data"), std::string::npos);
             }},
            {"strict",
             {"FILE"},
             {},
             format.held ? std::optional<std::string>("") : std::nullopt,
             std::nullopt,
             2,
             std::nullopt,
             [&](const test::Run_result& result) {
                 // After the record's place; nothing was dropped where the
                 // records were printed as they decoded.
                 const std::size_t at = result.err.find(")" + hint + "\n");
                 if (format.held)
                     EXPECT_NE(result.err.find(" (record 0 at offset 0)" + hint + "\n"),
                               std::string::npos)
                         << result.err;
                 else
                     EXPECT_EQ(at, std::string::npos) << result.err;
             }},
        };
        for (const Cli_case& c : cases) test::expect_case(binary, c, file);
    }
}

// Two units, the second one's stored check flipped and nothing else: its
// bytes decode as written, so --salvage-unverified prints every record, the
// second unit's counted as unverified, and --salvage those of the first.
TEST_F(Salvage_cli, OnlyTheRecordsOfTheFailedUnitCountAsUnverified) {
    const std::vector<Bytes> payloads = lettered_payloads();
    const std::vector<Bytes> first(payloads.begin(), payloads.begin() + 2000);
    const std::vector<Bytes> second(payloads.begin() + 2000, payloads.end());
    test::write_file(path("a.rec"), test::records(first));
    test::write_file(path("b.rec"), test::records(second));
    test::write_file(path("all.rec"), test::records(payloads));
    const std::string all = test::run_tool(binary, {path("all.rec")}).out;
    const std::string before = test::run_tool(binary, {path("a.rec")}).out;
    struct Format {
        const char* name;
        const char* compress;  // a.rec and b.rec, each to a file of its own
        // The byte of the second unit's check, from the end of its bytes.
        std::size_t (*check)(const Bytes& unit);
    };
    const Format formats[] = {
        // The trailer's CRC32.
        {"two.gz", "gzip -n -c", [](const Bytes& unit) { return unit.size() - 8; }},
        // The block's CRC32, right before the index, which the footer sizes.
        {"two.xz", "xz -T1 --check=crc32 -c",
         [](const Bytes& unit) {
             const std::uint32_t backward = (little_endian_32(unit, unit.size() - 8) + 1) * 4;
             return unit.size() - 12 - backward - 4;
         }},
        // The content checksum, last in the frame.
        {"two.lz4", "lz4 -q -c", [](const Bytes& unit) { return unit.size() - 4; }},
        {"two.zst", "zstd -q -c", [](const Bytes& unit) { return unit.size() - 4; }},
        // The block CRC, after "BZh9" and the block's magic.
        {"two.bz2", "bzip2 -c", [](const Bytes&) { return std::size_t{10}; }},
    };
    for (const Format& format : formats) {
        SCOPED_TRACE(format.name);
        ASSERT_TRUE(test::shell("cd " + dir + " && " + format.compress + " < a.rec > a.part && " +
                                format.compress + " < b.rec > b.part"));
        const std::string a = test::read_file(path("a.part"));
        const std::string b = test::read_file(path("b.part"));
        Bytes unit(b.begin(), b.end());
        unit[format.check(unit)] ^= 0x01;
        Bytes bytes(a.begin(), a.end());
        bytes.insert(bytes.end(), unit.begin(), unit.end());
        const std::string file = path(format.name);
        test::write_file(file, bytes);
        // One gap, from the second unit's first bytes (after a stream
        // header, at most) to the end.
        const std::string lead = "recdump: skipped compressed bytes ";
        const auto expect_gap = [&](const std::string& err) {
            ASSERT_EQ(err.find(lead), 0u) << err;
            const std::uint64_t from = std::stoull(err.substr(lead.size()));
            EXPECT_GE(from, a.size());
            EXPECT_LE(from, a.size() + 12);
            EXPECT_NE(err.find("-" + std::to_string(bytes.size() - 1) + " ("), std::string::npos)
                << err;
        };
        const Cli_case cases[] = {
            {"unverified",
             {"--salvage-unverified", "FILE"},
             {},
             all,
             std::nullopt,
             2,
             std::nullopt,
             [&](const test::Run_result& result) {
                 expect_gap(result.err);
                 const std::string summary = ", 3000 records from unverified data\n";
                 EXPECT_EQ(result.err.substr(result.err.size() - summary.size()), summary)
                     << result.err;
             }},
            {"salvage",
             {"--salvage", "FILE"},
             {},
             before,
             std::nullopt,
             2,
             std::nullopt,
             [&](const test::Run_result& result) {
                 expect_gap(result.err);
                 EXPECT_NE(result.err.find("; --salvage-unverified prints the records decoded "
                                           "before the failure, unverified\n"),
                           std::string::npos)
                     << result.err;
             }},
        };
        for (const Cli_case& c : cases) test::expect_case(binary, c, file);
    }
}

}  // namespace
