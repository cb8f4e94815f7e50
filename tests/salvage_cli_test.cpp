// recdump --salvage from the command line: a clean file prints what it
// prints without the option, damage gets its lines on standard error, a
// summary and status 2, and the option meets the others as they expect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/record_format.h"
#include "support.h"

namespace {

using test::Bytes;

const std::string binary = RECDUMP_BINARY;

// Record i holds the MessagePack map {"k": i}: 10 bytes a record.
Bytes small_records(unsigned count) {
    std::vector<Bytes> payloads;
    for (unsigned i = 0; i < count; ++i)
        payloads.push_back({0x81, 0xA1, 'k', 0xCD, static_cast<unsigned char>(i >> 8),
                            static_cast<unsigned char>(i)});
    return test::records(payloads);
}

class Salvage_cli : public test::Temp_dir_test {
protected:
    test::Run_result dump(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"recdump"};
        all.insert(all.end(), args.begin(), args.end());
        return test::run(binary, all);
    }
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
            options.push_back(path(file));
            const auto plain = dump(options);
            options.insert(options.begin(), "--salvage");
            const auto salvaged = dump(options);
            EXPECT_EQ(salvaged.out, plain.out) << file << " " << options[1];
            EXPECT_EQ(salvaged.err, "") << file << " " << options[1];
            EXPECT_EQ(salvaged.status, 0) << file << " " << options[1];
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
    const auto result = dump({"--salvage", file});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(
        result.err,
        "recdump: skipped bytes 70-89 (payload is not one MessagePack value); records found by "
        "search resume at offset 90\n"
        "recdump: salvage skipped 1 damaged stretch: 20 bytes in no record\n");
    EXPECT_EQ(result.status, 2);
    // The answers count what was salvaged; places are in the data as it stands.
    EXPECT_EQ(dump({"--salvage", "-c", file}).out, "18\n");
    EXPECT_EQ(dump({"--salvage", "--tail", "1", "--offsets", file}).out,
              "17\t190\t6\t81A16BCD0013\n");
    EXPECT_EQ(dump({"--salvage", "--skip", "7", "-n", "1", "-J", file}).out, "{\"k\":9}\n");
    // -n satisfied before the damage: nothing was skipped.
    const auto head = dump({"--salvage", "-n", "5", file});
    EXPECT_EQ(head.err, "");
    EXPECT_EQ(head.status, 0);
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
    const auto result = dump({"--salvage", "-J", path("held.rec")});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err,
              "recdump: skipped bytes 8-37 (payload is not one MessagePack value); records found "
              "by search resume at offset 38\n"
              "recdump: salvage skipped 1 damaged stretch: 30 bytes in no record\n");
    EXPECT_EQ(result.status, 2);
}

TEST_F(Salvage_cli, SeveralFilesNameTheOneDamaged) {
    test::write_file(path("a.rec"), small_records(3));
    const std::string bad = damaged("b.rec", 0x7FFFFFFF);
    const auto result = dump({"--salvage", "-c", path("a.rec"), bad});
    EXPECT_EQ(result.out, "21\n");
    EXPECT_EQ(result.err,
              "recdump: skipped bytes 70-89 (payload is not one MessagePack value); "
              "records found by search resume at offset 90 in [" +
                  bad +
                  "]\n"
                  "recdump: salvage skipped 1 damaged stretch: 20 bytes in no record\n");
    EXPECT_EQ(result.status, 2);
}

TEST_F(Salvage_cli, AnyPayloadResumesOnlyWhereAStreamStarts) {
    const std::string file = damaged("bad.rec", 0x7FFFFFFF);
    const auto result = dump({"--salvage-any", "-c", file});
    EXPECT_EQ(result.out, "7\n");
    EXPECT_EQ(result.err,
              "recdump: skipped bytes 70-199 (record runs past the end of the data); no record "
              "resumes after them\n"
              "recdump: salvage skipped 1 damaged stretch: 130 bytes in no record\n");
    EXPECT_EQ(result.status, 2);
    // Payloads that are not MessagePack: --salvage calls them damage.
    test::write_file(path("hex.rec"), test::records({{0xC1}, {0x01}}));
    EXPECT_EQ(dump({"--salvage-any", path("hex.rec")}).out, "C1\n01\n");
    EXPECT_EQ(dump({"--salvage", path("hex.rec")}).status, 2);
}

TEST_F(Salvage_cli, BothKindsTogetherAreAUsageError) {
    test::write_file(path("a.rec"), small_records(1));
    const auto result = dump({"--salvage", "--salvage-any", path("a.rec")});
    EXPECT_EQ(result.err, "recdump: --salvage and --salvage-any exclude each other\n");
    EXPECT_EQ(result.status, 1);
}

}  // namespace
