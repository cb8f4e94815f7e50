// End-to-end runs of the built tool: exact stdout, stderr and exit status.
#include <gtest/gtest.h>

#include <cstdio>

#include "support.h"
#include "recdump/print_hex.h"

namespace {

using test::Bytes;
using test::from_hex;
using test::record;
using test::records;

const std::string binary = RECDUMP_BINARY;

std::string hex_line(const Bytes& bytes) {
    std::string line;
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        line += pair;
    }
    return line + "\n";
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string short_read(unsigned got, unsigned wanted) {
    return "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of data "
           "requested. Read " +
           std::to_string(got) + "B out of " + std::to_string(wanted) + "B requested]\n";
}

struct Cli_case {
    std::string name;
    std::vector<std::string> args;  // "FILE" stands for the fixture's path
    Bytes file;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const Cli_case& c, std::ostream* os) {
    *os << c.name;
}

class Cli : public test::Temp_dir_test, public ::testing::WithParamInterface<Cli_case> {};

TEST_P(Cli, PrintsExactlyAndExitsWithItsStatus) {
    const Cli_case& c = GetParam();
    const std::string file = path("data.rec");
    test::write_file(file, c.file);
    std::vector<std::string> args = {"recdump"};
    for (const std::string& arg : c.args) args.push_back(arg == "FILE" ? file : arg);

    std::string err = c.err;
    for (std::size_t at; (at = err.find("FILE")) != std::string::npos;) err.replace(at, 4, file);

    const test::Run_result result = test::run(binary, args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, c.status);
}

const Bytes two = records({from_hex("01 AB FF"), from_hex("02")});
const Bytes json_two = records({from_hex("82 A1 61 01 A1 62 92 C3 A1 78"), from_hex("05")});
const std::string usage = "Usage: recdump <file> [-j]\n";
const Bytes big = [] {
    Bytes bytes(100000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    return bytes;
}();

INSTANTIATE_TEST_SUITE_P(
    Recdump, Cli,
    ::testing::Values(
        // Command line
        Cli_case{"NoArgument", {}, {}, "", usage, 1},
        Cli_case{"OnlyOptions", {"-j"}, {}, "", usage, 1},
        Cli_case{"UnknownOption",
                 {"-x", "FILE"},
                 two,
                 "",
                 "recdump: invalid option -- 'x'\nUnrecognized option\n",
                 1},
        Cli_case{"ArgumentToJson",
                 {"--json=1", "FILE"},
                 two,
                 "",
                 "recdump: option '--json' doesn't allow an argument\nUnrecognized option\n",
                 1},
        Cli_case{"OptionAfterPath",
                 {"FILE", "-j"},
                 json_two,
                 "{\"a\":1,\"b\":[true,\"x\"]}\n5\n",
                 "",
                 0},
        Cli_case{"OptionBeforePath",
                 {"--json", "FILE"},
                 json_two,
                 "{\"a\":1,\"b\":[true,\"x\"]}\n5\n",
                 "",
                 0},
        Cli_case{"SecondPathIgnored", {"FILE", "/nonexistent"}, two, "01ABFF\n02\n", "", 0},
        Cli_case{"Threads", {"-T", "3", "FILE"}, two, "01ABFF\n02\n", "", 0},
        Cli_case{"ThreadsLongForm", {"FILE", "--threads=1024"}, two, "01ABFF\n02\n", "", 0},
        Cli_case{"NoThreads",
                 {"-T", "0", "FILE"},
                 two,
                 "",
                 "Invalid thread count [0], a whole number from 1 to 1024 is expected\n",
                 1},
        Cli_case{"TooManyThreads",
                 {"--threads", "1025", "FILE"},
                 two,
                 "",
                 "Invalid thread count [1025], a whole number from 1 to 1024 is expected\n",
                 1},
        Cli_case{"ThreadsNotANumber",
                 {"FILE", "-T", "2x"},
                 two,
                 "",
                 "Invalid thread count [2x], a whole number from 1 to 1024 is expected\n",
                 1},
        Cli_case{"ThreadsWithoutValue",
                 {"FILE", "-T"},
                 two,
                 "",
                 "recdump: option requires an argument -- 'T'\nUnrecognized option\n",
                 1},
        Cli_case{"MissingFile",
                 {"/nonexistent/x.rec"},
                 {},
                 "",
                 "[IO::File::File()] - Error: [IO error] - Description: [Cannot open "
                 "[/nonexistent/x.rec] in read mode]\n",
                 2},
        // Hex records
        Cli_case{"EmptyFile", {"FILE"}, {}, "", "", 0},
        Cli_case{"OneRecord", {"FILE"}, record(from_hex("01 AB FF")), "01ABFF\n", "", 0},
        Cli_case{"TwoRecordsInOrder", {"FILE"}, two, "01ABFF\n02\n", "", 0},
        Cli_case{"LengthIsBigEndian",
                 {"FILE"},
                 record(Bytes(256, 0xEE)),
                 std::string(512, 'E') + "\n",
                 "",
                 0},
        Cli_case{"EmptyRecordIsAnEmptyLine", {"FILE"}, records({{}, {0x0A}}), "\n0A\n", "", 0},
        Cli_case{"EmptyRecordAtTheVeryEnd", {"FILE"}, records({{1}, {}}), "01\n\n", "", 0},
        Cli_case{"LargeRecord", {"FILE"}, record(big), hex_line(big), "", 0},
        // Damage: the complete records print, then one message and status 2
        Cli_case{"EndsInsideLength",
                 {"FILE"},
                 concat(two, from_hex("00 00")),
                 "01ABFF\n02\n",
                 short_read(2, 4),
                 2},
        Cli_case{"EndsRightAfterLength",
                 {"FILE"},
                 concat(two, from_hex("00 00 00 05")),
                 "01ABFF\n02\n",
                 short_read(0, 5),
                 2},
        Cli_case{"PayloadShorterThanAnnounced",
                 {"FILE"},
                 concat(two, from_hex("00 00 00 05 01 02")),
                 "01ABFF\n02\n",
                 short_read(2, 5),
                 2},
        Cli_case{
            "DirectoryIsNotAFile",
            {"/tmp"},
            {},
            "",
            "[IO::File::File()] - Error: [IO error] - Description: [Cannot open [/tmp] in read "
            "mode]\n",
            2},
        // JSON
        Cli_case{"JsonCannotUnpackMidFile",
                 {"-j", "FILE"},
                 records({from_hex("93 01 92 02 03 04"), from_hex("C1"), from_hex("05")}),
                 "[1,[2,3],4]\n",
                 "Cannot unpack\n",
                 2},
        Cli_case{"JsonEmptyPayloadCannotUnpack",
                 {"-j", "FILE"},
                 records({from_hex("C3"), {}}),
                 "true\n",
                 "Cannot unpack\n",
                 2},
        Cli_case{"JsonNestingTooDeep",
                 {"-j", "FILE"},
                 records({from_hex("05"), concat(Bytes(10, 0x91), {0x90})}),
                 "5\n",
                 "Reached max object nesting (array to array)\n",
                 2},
        Cli_case{"JsonTruncatedFile",
                 {"-j", "FILE"},
                 concat(json_two, from_hex("00 00 00 09 82")),
                 "{\"a\":1,\"b\":[true,\"x\"]}\n5\n",
                 short_read(1, 9),
                 2}),
    [](const ::testing::TestParamInfo<Cli_case>& info) { return info.param.name; });

class Cli_failure : public test::Temp_dir_test {};

TEST_F(Cli_failure, FullStandardOutputIsReportedInBothModes) {
    const std::string file = path("data.rec");
    test::write_file(file, records({from_hex("05"), from_hex("A1 61")}));
    test::Run_options options;
    options.stdout_path = "/dev/full";
    for (const char* mode : {"", "-j"}) {
        std::vector<std::string> args = {"recdump", file};
        if (*mode != '\0') args.push_back(mode);
        const test::Run_result result = test::run(binary, args, options);
        EXPECT_EQ(result.status, 2) << mode;
        EXPECT_NE(result.err.find("Cannot write to standard output, error 28 (No space left on "
                                  "device)]\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    }
}

TEST_F(Cli_failure, PayloadThatCannotBeAllocatedAfterEarlierLines) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limit";
#endif
    const std::string file = path("data.rec");
    test::write_file(file, concat(record(from_hex("01 02")), from_hex("FF FF FF FF 00")));
    test::Run_options options;
    options.address_limit = 512ull << 20;
    const test::Run_result result = test::run(binary, {"recdump", file}, options);
    EXPECT_EQ(result.out, "0102\n");
    EXPECT_EQ(result.err,
              "[dump_records()] - Error: [Memory error] - Description: [Cannot allocate "
              "4294967295B for a record payload]\n");
    EXPECT_EQ(result.status, 2);
}

}  // namespace

namespace {

// Every byte value, at every offset within a 16-byte block and across
// lengths that end inside one, encodes as printf's "%02X" would.
TEST(Encode_hex, MatchesPrintfForEveryByteAndLength) {
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + i / 256);
    std::vector<char> out(2 * data.size());
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 256u, 583u}) {
            const Bytes slice(data.begin() + static_cast<long>(offset),
                              data.begin() + static_cast<long>(offset + length));
            encode_hex(slice.data(), slice.size(), out.data());
            EXPECT_EQ(std::string(out.data(), 2 * length) + "\n", hex_line(slice))
                << offset << " " << length;
        }
    }
}

}  // namespace
