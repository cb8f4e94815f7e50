// JSON Lines through the built tools: recdump --jsonl's lines, messages and
// statuses, recpack --jsonl's refusals that leave the target alone, and the
// round trip recdump --jsonl x | recpack --jsonl y; recdump --jsonl y.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli_cases.h"
#include "support.h"

namespace {

using test::Bytes;
using test::Cli_case;
using test::concat;
using test::from_hex;
using test::record;
using test::records;

const std::string recdump = RECDUMP_BINARY;
const std::string recpack = RECPACK_BINARY;

class Recdump_jsonl : public test::Cli_test {};

TEST_P(Recdump_jsonl, PrintsExactlyAndExitsWithItsStatus) {
    expect_param(recdump);
}

const Bytes two = records({from_hex("82 A1 61 01 A1 62 92 C3 A1 78"), from_hex("CA 3F 8C CC CD")});
const std::string two_lines = "{\"a\":1,\"b\":[true,\"x\"]}\n1.1\n";
const std::string exclusive = "recdump: -j (--json) and -J (--jsonl) exclude each other\n";

INSTANTIATE_TEST_SUITE_P(
    Recdump, Recdump_jsonl,
    ::testing::Values(
        Cli_case{"ShortOption", {"-J", "FILE"}, two, two_lines, "", 0},
        Cli_case{"LongOptionAfterPath", {"FILE", "--jsonl"}, two, two_lines, "", 0},
        Cli_case{"EmptyFile", {"FILE", "-J"}, {}, "", "", 0},
        Cli_case{"WithJsonIsAUsageError", {"-j", "FILE", "-J"}, two, "", exclusive, 1},
        Cli_case{"LongFormsTogether", {"--jsonl", "--json", "FILE"}, two, "", exclusive, 1},
        Cli_case{"ArgumentToJsonl",
                 {"--jsonl=1", "FILE"},
                 two,
                 "",
                 "recdump: option '--jsonl' doesn't allow an argument\nUnrecognized option\nTry "
                 "'recdump --help'.\n",
                 1},
        // A line feed inside a string is escaped: one record, one line.
        Cli_case{"NewlineStaysInItsLine",
                 {"-J", "FILE"},
                 record(from_hex("A3 61 0A 62")),
                 "\"a\\nb\"\n",
                 "",
                 0},
        Cli_case{"CannotUnpackAfterEarlierLines",
                 {"-J", "FILE"},
                 records({from_hex("05"), from_hex("92 01"), from_hex("06")}),
                 "5\n",
                 "Cannot unpack (record 1 at offset 5)\n",
                 2},
        Cli_case{"EmptyPayloadCannotUnpack",
                 {"-J", "FILE"},
                 records({{}}),
                 "",
                 "Cannot unpack (record 0 at offset 0)\n",
                 2},
        Cli_case{"DeeperThanTheDecoder",
                 {"-J", "FILE"},
                 records({from_hex("C0"), concat({Bytes(32, 0x91), {0x90}})}),
                 "null\n",
                 "Cannot unpack (record 1 at offset 5)\n",
                 2},
        Cli_case{"BytesAfterTheValue",
                 {"-J", "FILE"},
                 records({from_hex("05"), from_hex("92 01 02 C3 C3"), from_hex("06")}),
                 "5\n",
                 "[print_jsonl()] - Error: [Input error] - Description: [Payload of 5B holds 2B "
                 "after its first MessagePack value of 3B] (record 1 at offset 5)\n",
                 2},
        Cli_case{"TruncatedFile",
                 {"-J", "FILE"},
                 concat({two, from_hex("00 00 00 09 82")}),
                 two_lines,
                 "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount "
                 "of data requested. Read 1B out of 9B requested] (record 2 at offset 23)" +
                     test::overrun_hint(9) + "\n",
                 2}),
    test::case_name);

class Jsonl_tools : public test::Temp_dir_test {
protected:
    // recpack --jsonl of `input` into `file`: the case, and its run.
    static Cli_case packing(const std::string& input, bool append = false) {
        Cli_case c{"pack", {"FILE", "--jsonl"}, {}, std::nullopt, "", 0, test::text(input)};
        if (append) c.args.push_back("-a");
        return c;
    }
    test::Run_result pack(const std::string& file, const std::string& input, bool append = false) {
        return test::run_case(recpack, packing(input, append), file);
    }

    // recdump -J of `file`, expected to succeed.
    std::string dump(const std::string& file) {
        const auto result = test::run_tool(recdump, {file, "-J"});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
};

const char* const kinds[] = {"out.rec", "out.gz", "out.bz2"};

// Values of every kind, the ones that print differently from how they pack
// back (float32, non-str keys, timestamps, bytes that are not UTF-8) among
// them: recdump's lines are what recpack turns back into the same lines.
TEST_F(Jsonl_tools, RoundTripPrintsTheSameLines) {
    const Bytes source = records({
        from_hex("82 A1 61 01 A1 62 92 C3 A1 78"),
        from_hex("C0"),
        from_hex("9A 00 FF CF FF FF FF FF FF FF FF FF D3 80 00 00 00 00 00 00 00 CB 3F B9 99 99 99 "
                 "99 99 9A CA 3F 8C CC CD CB 7F F8 00 00 00 00 00 00 CB 80 00 00 00 00 00 00 00 CB "
                 "7E 37 E4 3C 88 00 75 9C CB 00 00 00 00 00 00 00 01"),
        from_hex("A8 22 5C 0A 09 0D 08 0C 2F"),
        from_hex("A6 61 C3 62 ED A0 80"),
        from_hex("93 C4 00 C4 03 FB FF BF D4 05 01"),
        from_hex("93 D6 FF 00 00 00 00 D7 FF 77 35 94 00 6B 22 A5 71 C7 0C FF 3B 9A C9 FF FF FF FF "
                 "F1 86 8B 83 FF"),
        from_hex("84 01 A1 61 C0 02 92 01 02 03 C4 01 00 04"),
        from_hex("81 A1 6B 81 A1 6B 81 A1 6B 90"),
        from_hex("AB 62 61 73 65 36 34 3A 41 42 3D 3D"),
        // A str that reads like a timestamp's plain ext form, which recdump
        // never prints for one.
        from_hex("B6 65 78 74 3A 2D 31 3A 62 61 73 65 36 34 3A 41 41 41 41 41 41 3D 3D"),
        concat({Bytes(31, 0x91), {0x90}}),
    });
    test::write_file(path("in.rec"), source);
    const std::string lines = dump(path("in.rec"));
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 12) << lines;
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        test::expect_case(recpack, packing(lines), path(kind));
        test::expect_case(recdump, {"dump", {"FILE", "-J"}, {}, lines, std::nullopt, 0},
                          path(kind));
    }
}

// Values that print as the JSON they came from pack back byte for byte.
TEST_F(Jsonl_tools, CanonicalRecordsComeBackExactly) {
    const Bytes source = records({
        from_hex("82 A1 61 01 A1 62 92 C3 A1 78"),
        from_hex("93 CC 80 D0 DF CB 3F F8 00 00 00 00 00 00"),
        from_hex("82 A4 74 61 67 73 92 C4 01 00 D4 05 01 A2 69 64 CE 00 01 00 00"),
        from_hex("DC 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
    });
    test::write_file(path("in.rec"), source);
    ASSERT_EQ(pack(path("out.rec"), dump(path("in.rec"))).status, 0);
    EXPECT_EQ(test::read_file(path("out.rec")), std::string(source.begin(), source.end()));
}

TEST_F(Jsonl_tools, AppendAddsRecords) {
    for (const char* kind : kinds) {
        ASSERT_EQ(pack(path(kind), "1\n[2]\n").status, 0);
        ASSERT_EQ(pack(path(kind), "{\"a\":3}", true).status, 0);
        EXPECT_EQ(dump(path(kind)), "1\n[2]\n{\"a\":3}\n") << kind;
    }
}

// Lines cut at every place by the reads of a pipe, a line longer than a read
// and a last line without its newline all pack as lines of their own.
TEST_F(Jsonl_tools, LinesComeWholeWhateverTheReads) {
    std::string lines;
    for (unsigned i = 0; i < 40000; ++i)
        lines += "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i % 50, 'x') +
                 "\",\"f\":[-0.5," + std::to_string(i) + ".25]}\n";
    lines += "[\"" + std::string(3 << 20, 'y') + "\"]\n";
    lines += "[\"last\"]";
    const auto result = pack(path("out.rec"), lines);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(dump(path("out.rec")) == lines + "\n") << "the lines differ";
}

// Where a thread's stack does not fit in the address space, blocks are
// indexed without one; the records are the same.
TEST_F(Jsonl_tools, PacksWithinASmallAddressSpace) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
    std::string lines;
    for (unsigned i = 0; i < 20000; ++i)
        lines += "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i % 100, 'x') + "\"}\n";
    test::Run_options options;
    options.address_limit = std::uint64_t{20} << 20;
    const auto result =
        test::run_case(recpack, {"pack", {"FILE", "-J"}, {}, "", "", 0, test::text(lines)},
                       path("out.rec"), options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(dump(path("out.rec")) == lines) << "the lines differ";
#endif
}

// Records are written many at a time, yet the ones before a refused line
// reach standard output, as when each went out alone.
TEST_F(Jsonl_tools, RecordsBeforeARefusedLineAreWritten) {
    const Bytes written = records({from_hex("01"), from_hex("91 02")});
    test::expect_case(recpack, {"to standard output",
                                {"-", "--jsonl"},
                                {},
                                std::string(written.begin(), written.end()),
                                "[Msgpack::Jsonl_reader::pack()] - Error: [Input error] - "
                                "Description: [Line 3, column 2: invalid value]\n",
                                2,
                                test::text("1\n[2]\n[x]\n4\n")});
}

// A line recpack refuses, and the one line that says why.
Cli_case refused(const std::string& input, const std::string& description) {
    return {description,
            {"FILE", "--jsonl"},
            {},
            std::nullopt,
            "[Msgpack::Jsonl_reader::pack()] - Error: [Input error] - Description: [" +
                description + "]\n",
            2,
            test::text(input)};
}

TEST_F(Jsonl_tools, BadInputStopsAndLeavesTheFileAsItWas) {
    const Cli_case cases[] = {
        refused("1\n\n3\n", "Line 2, column 1: empty line"),
        refused("1\n2\n[1,2\n", "Line 3, column 5: expected ',' or ']'"),
        refused("{\"a\":1}\n{\"a\" 1}\n", "Line 2, column 6: expected ':' after a key"),
        refused("\"\xC3\x28\"\n", "Line 1, column 2: invalid UTF-8"),
        refused("[1]\n[18446744073709551616]\n",
                "Line 2, column 2: integer out of the 64-bit range"),
        refused("[-9223372036854775809]", "Line 1, column 2: integer out of the 64-bit range"),
        refused("1 2\n", "Line 1, column 3: text after the JSON value"),
        refused(std::string("[0,\0]\n", 6), "Line 1, column 4: NUL byte"),
        // A value over two lines, two on one, a blank one, among whole lines.
        refused("[1]\n[[1]\n]\n", "Line 2, column 5: expected ',' or ']'"),
        refused("[1,\n2]\n", "Line 1, column 4: invalid value"),
        refused("{}\n{}}\n", "Line 2, column 3: text after the JSON value"),
        refused("\"a\"\n\"b\" \n\"c\"x\n", "Line 3, column 4: text after the JSON value"),
        refused("[1]\n  \n[2]\n", "Line 2, column 3: no JSON value"),
    };
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(pack(path(kind), "\"before\"\n").status, 0);
        const std::string before = test::read_file(path(kind));
        for (Cli_case c : cases) {
            c.check = [&](const test::Run_result&) {
                EXPECT_EQ(test::read_file(path(kind)), before);
            };
            test::expect_case(recpack, c, path(kind));
            c.args.push_back("-a");
            test::expect_case(recpack, c, path(kind));
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"out.bz2", "out.gz", "out.rec"}))
        << "temporary files left";
}

TEST_F(Jsonl_tools, FullStandardOutputIsReported) {
    test::write_file(path("data.rec"), records({from_hex("05"), from_hex("A1 61")}));
    test::Run_options options;
    options.stdout_path = "/dev/full";
    test::expect_case(recdump,
                      {"-J",
                       {"FILE", "-J"},
                       {},
                       std::nullopt,
                       std::nullopt,
                       2,
                       std::nullopt,
                       test::err_line_with(
                           "Cannot write to standard output, error 28 (No space left on device)]")},
                      path("data.rec"), options);
}

}  // namespace
