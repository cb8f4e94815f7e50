// End-to-end runs of the built tool: exact stdout, stderr and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "cli_cases.h"
#include "recdump/print_hex.h"
#include "records/record_format.h"
#include "records/record_reader.h"
#include "support.h"

namespace {

using test::Bytes;
using test::Cli_case;
using test::concat;
using test::from_hex;
using test::record;
using test::records;

// The path of the built tool, a string literal the build supplies through the macro. It is the
// program to start; argv[0] is passed apart from it as plain "recdump", which is why the expected
// getopt messages begin with "recdump:" and not with this path.
const std::string binary = RECDUMP_BINARY;

// The expected dump line for one payload, built with printf formatting so that it does not depend
// on encode_hex, which the last test compares against it. No bytes give a lone newline, the line
// an empty record prints.
std::string hex_line(const Bytes& bytes) {
    std::string line;
    // Two digits and the terminating null that snprintf writes.
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        line += pair;
    }
    return line + "\n";
}

// The hint of a plain file whose first record is the magic of `looks_like`.
std::string magic_hint(const std::string& looks_like, const std::string& suffix) {
    return "; the data looks like " + looks_like + ": name the file ." + suffix + " or use -F " +
           suffix;
}

// `place` is the record's, as the message ends: "record 2 at offset 12";
// `hint` follows it.
std::string short_read(unsigned got, unsigned wanted, const std::string& place,
                       const std::string& hint) {
    return "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of data "
           "requested. Read " +
           std::to_string(got) + "B out of " + std::to_string(wanted) + "B requested] (" + place +
           ")" + hint + "\n";
}

class Cli : public test::Cli_test {};

TEST_P(Cli, PrintsExactlyAndExitsWithItsStatus) {
    expect_param(binary);
}

const Bytes two = records({from_hex("01 AB FF"), from_hex("02")});
const Bytes json_two = records({from_hex("82 A1 61 01 A1 62 92 C3 A1 78"), from_hex("05")});
const std::string usage = "Usage: recdump <file> [-j]\n";
// The whole truth: the current synopsis, hex the default, "-" standard input,
// -J first among the output modes, -j marked lossy, long-only options in the
// long forms' column.
const std::string help =
    "Usage: recdump [OPTION]... FILE...\n"
    "Print the records of FILE, one line per record, as uppercase hex unless an\n"
    "option says otherwise. Several FILEs are read in order as one run. A FILE\n"
    "of - is standard input, whose format is found from its first bytes; names\n"
    "ending in .gz are read as gzip, bz2 bzip2, zst zstd, .xz xz, lz4 lz4.\n"
    "\n"
    "Output:\n"
    "  -J, --jsonl               each payload's MessagePack value as a line of JSON\n"
    "  -j, --json                each value as a JSON-like line,\n"
    "                            not JSON: keys cut to one byte, some values dropped; see -J\n"
    "  -c, --count               the number of records and nothing else\n"
    "      --stats               a summary of sizes, types and map keys (JSON with -J)\n"
    "      --offsets             each line led by the record's index, offset and length\n"
    "                            (tab-separated; with -J a JSON envelope)\n"
    "\n"
    "Selection:\n"
    "  -n, --head N              the first N records, then stop reading\n"
    "      --skip K              start after the first K records\n"
    "      --tail N              the last N records\n"
    "      --where COND          only records whose value meets COND, a subset of jq's\n"
    "                            filters: --where '.level == \"error\" and .status >= 500';\n"
    "                            the other selections count those records\n"
    "      --select PATHS        each value as a map of those paths alone: --select\n"
    "                            .level,.user.id gives {\".level\":..,\".user.id\":..}\n"
    "\n"
    "Input:\n"
    "  -F, --format FORMAT       read every FILE as FORMAT: plain, gz, bz2, zst, xz, lz4,\n"
    "                            or auto (found from the first bytes)\n"
    "  -T, --threads N           decode bzip2, xz, zstd and indexed gzip on N threads\n"
    "                            (default: every core)\n"
    "      --salvage             on damage, say what is skipped and go on with the records\n"
    "                            that check (payloads must be MessagePack); status 2\n"
    "      --salvage-any         --salvage for payloads of any kind: records resume only\n"
    "                            where a new stream starts\n"
    "      --salvage-unverified  --salvage that also prints the records a unit decoded\n"
    "                            before its check failed, unverified\n"
    "\n"
    "Following:\n"
    "  -f, --follow[=HOW]        after the last record, wait for more and print each one\n"
    "                            as it is complete; HOW is descriptor (the default: the\n"
    "                            file opened) or name (the path, reopened when rotated)\n"
    "      --retry               with -f, keep trying to open a FILE that is missing\n"
    "      --pid PID             with -f, end once process PID has ended\n"
    "      --line-buffered       write each line as soon as it is complete\n"
    "\n"
    "Index:\n"
    "      --index               write FILE.rdx, an index of each FILE that --skip, --tail\n"
    "                            and --count start from; print nothing\n"
    "      --index-spacing S     with --index, a checkpoint every S decompressed bytes\n"
    "                            (K, M or G after the number; default 8M)\n"
    "      --no-index            read from the start even with a fresh FILE.rdx\n"
    "\n"
    "Other:\n"
    "  -q, --quiet               show no progress line on a terminal\n"
    "  -h, --help                print this help and exit\n"
    "  -V, --version             print the version and exit\n";
const std::string version = "recdump " RECDUMP_VERSION "\n";
const std::string unrecognized = "Unrecognized option\nTry 'recdump --help'.\n";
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
                 "recdump: invalid option -- 'x'\nUnrecognized option\nTry 'recdump --help'.\n",
                 1},
        Cli_case{"ArgumentToJson",
                 {"--json=1", "FILE"},
                 two,
                 "",
                 "recdump: option '--json' doesn't allow an argument\nUnrecognized option\nTry "
                 "'recdump --help'.\n",
                 1},
        Cli_case{"ArgumentToHelp",
                 {"--help=1"},
                 {},
                 "",
                 "recdump: option '--help' doesn't allow an argument\n" + unrecognized,
                 1},
        Cli_case{"UnknownOptionBeforeHelp",
                 {"-x", "--help"},
                 {},
                 "",
                 "recdump: invalid option -- 'x'\n" + unrecognized,
                 1},
        Cli_case{"UnknownLongOption",
                 {"--jsn", "FILE"},
                 two,
                 "",
                 "recdump: unrecognized option '--jsn'\n" + unrecognized,
                 1},
        Cli_case{"Help", {"--help"}, {}, help, "", 0},
        Cli_case{"HelpShort", {"-h"}, {}, help, "", 0},
        Cli_case{"HelpAbbreviated", {"--hel"}, {}, help, "", 0},
        Cli_case{"HelpWinsOverAFile", {"FILE", "-j", "--help"}, two, help, "", 0},
        Cli_case{"Version", {"--version"}, {}, version, "", 0},
        Cli_case{"VersionShort", {"-V", "FILE"}, two, version, "", 0},
        Cli_case{"QuietWhereNoTerminal", {"-q", "FILE"}, two, "01ABFF\n02\n", "", 0},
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
        // Every path opens before the first is read.
        Cli_case{"SecondPathMissing",
                 {"FILE", "/nonexistent"},
                 two,
                 "",
                 "[IO::File::File()] - Error: [IO error] - Description: [Cannot open "
                 "[/nonexistent] in read mode, error 2 (No such file or directory)]\n",
                 2},
        Cli_case{"SamePathTwice", {"FILE", "FILE"}, two, "01ABFF\n02\n01ABFF\n02\n", "", 0},
        Cli_case{"FormatBad",
                 {"-F", "zip", "FILE"},
                 two,
                 "",
                 "Invalid format [zip] for -F (--format), one of plain, gz, bz2, zst, xz, lz4, "
                 "auto is expected\n",
                 1},
        Cli_case{"FormatPlain", {"--format=plain", "FILE"}, two, "01ABFF\n02\n", "", 0},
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
                 "recdump: option requires an argument -- 'T'\nUnrecognized option\nTry 'recdump "
                 "--help'.\n",
                 1},
        Cli_case{"MissingFile",
                 {"/nonexistent/x.rec"},
                 {},
                 "",
                 "[IO::File::File()] - Error: [IO error] - Description: [Cannot open "
                 "[/nonexistent/x.rec] in read mode, error 2 (No such file or directory)]\n",
                 2},
        // Standard input: "-" as a plain file, whatever the file
        Cli_case{"StandardInput", {"-"}, {}, "01ABFF\n02\n", "", 0, two},
        Cli_case{"StandardInputJson",
                 {"-", "--json"},
                 {},
                 "{\"a\":1,\"b\":[true,\"x\"]}\n5\n",
                 "",
                 0,
                 json_two},
        Cli_case{"StandardInputEmpty", {"-"}, {}, "", "", 0, Bytes{}},
        Cli_case{"StandardInputTruncated",
                 {"-"},
                 {},
                 "01ABFF\n02\n",
                 short_read(2, 5, "record 2 at offset 12", test::overrun_hint(5)),
                 2,
                 concat({two, from_hex("00 00 00 05 01 02")})},
        Cli_case{"StandardInputEndsRightAfterLength",
                 {"-"},
                 {},
                 "01ABFF\n02\n",
                 short_read(0, 5, "record 2 at offset 12", test::overrun_hint(5)),
                 2,
                 concat({two, from_hex("00 00 00 05")})},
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
                 concat({two, from_hex("00 00")}),
                 "01ABFF\n02\n",
                 short_read(2, 4, "record 2 at offset 12", ""),
                 2},
        Cli_case{"EndsRightAfterLength",
                 {"FILE"},
                 concat({two, from_hex("00 00 00 05")}),
                 "01ABFF\n02\n",
                 short_read(0, 5, "record 2 at offset 12", test::overrun_hint(5)),
                 2},
        Cli_case{"PayloadShorterThanAnnounced",
                 {"FILE"},
                 concat({two, from_hex("00 00 00 05 01 02")}),
                 "01ABFF\n02\n",
                 short_read(2, 5, "record 2 at offset 12", test::overrun_hint(5)),
                 2},
        // Compressed data read as plain: its magic is the first length field
        Cli_case{"GzipReadAsPlain",
                 {"FILE"},
                 from_hex("1F 8B 08 00 00 00"),
                 "",
                 short_read(2, 0x1F8B0800, "record 0 at offset 0", magic_hint("gzip", "gz")),
                 2},
        // Standard input is detected unless told: the hint is for -F plain.
        Cli_case{"GzipOnStandardInputReadAsPlain",
                 {"-F", "plain", "-"},
                 {},
                 "",
                 short_read(2, 0x1F8B0800, "record 0 at offset 0", magic_hint("gzip", "gz")),
                 2,
                 from_hex("1F 8B 08 00 00 00")},
        Cli_case{"Bzip2ReadAsPlain",
                 {"FILE"},
                 from_hex("42 5A 68 39 31 41 59 26"),
                 "",
                 short_read(4, 0x425A6839, "record 0 at offset 0", magic_hint("bzip2", "bz2")),
                 2},
        Cli_case{"ZstdReadAsPlain",
                 {"FILE"},
                 from_hex("28 B5 2F FD 00"),
                 "",
                 short_read(1, 0x28B52FFD, "record 0 at offset 0", magic_hint("zstd", "zst")),
                 2},
        Cli_case{"XzReadAsPlain",
                 {"FILE"},
                 from_hex("FD 37 7A 58 5A 00 00"),
                 "",
                 short_read(3, 0xFD377A58, "record 0 at offset 0", magic_hint("xz", "xz")),
                 2},
        Cli_case{"Lz4ReadAsPlain",
                 {"FILE"},
                 from_hex("04 22 4D 18 64"),
                 "",
                 short_read(1, 0x04224D18, "record 0 at offset 0", magic_hint("lz4", "lz4")),
                 2},
        // Plain data read as compressed says so, where the format was named too.
        Cli_case{"PlainOnStandardInputReadAsGzip",
                 {"-F", "gz", "-"},
                 {},
                 "",
                 "[IO::gzip::File::read()] - Error: [IO error] - Description: [Cannot read the "
                 "amount of data requested. Read 0B out of 4B requested. Error gz: standard "
                 "input: not in gzip format (-3)] (record 0 at offset 0); the data looks like "
                 "plain data, not gzip: use -F plain or -F auto\n",
                 2,
                 two},
        Cli_case{"PlainReadAsXz",
                 {"--format", "xz", "FILE"},
                 two,
                 "",
                 "[IO::xz::File::read()] - Error: [IO error] - Description: [Cannot read the "
                 "amount of data requested. Read 0B out of 4B requested. Error xz: file format "
                 "not recognized (7)] (record 0 at offset 0); the data looks like plain data, "
                 "not xz: use -F plain or -F auto\n",
                 2},
        // Only the first record of a plain file: later ones are damage
        Cli_case{"MagicInALaterRecordIsNoHint",
                 {"FILE"},
                 concat({two, from_hex("1F 8B 08 00 00 00")}),
                 "01ABFF\n02\n",
                 short_read(2, 0x1F8B0800, "record 2 at offset 12", test::overrun_hint(0x1F8B0800)),
                 2},
        Cli_case{
            "DirectoryIsNotAFile",
            {"/tmp"},
            {},
            "",
            "[IO::File::File()] - Error: [IO error] - Description: [Cannot open [/tmp] in read "
            "mode, error 21 (Is a directory)]\n",
            2},
        // JSON
        Cli_case{"JsonCannotUnpackMidFile",
                 {"-j", "FILE"},
                 records({from_hex("93 01 92 02 03 04"), from_hex("C1"), from_hex("05")}),
                 "[1,[2,3],4]\n",
                 "Cannot unpack (record 1 at offset 10)\n",
                 2},
        Cli_case{"JsonEmptyPayloadCannotUnpack",
                 {"-j", "FILE"},
                 records({from_hex("C3"), {}}),
                 "true\n",
                 "Cannot unpack (record 1 at offset 5)\n",
                 2},
        Cli_case{"JsonNestingTooDeep",
                 {"-j", "FILE"},
                 records({from_hex("05"), concat({Bytes(10, 0x91), {0x90}})}),
                 "5\n",
                 "Reached max object nesting (array to array) (record 1 at offset 5)\n",
                 2},
        Cli_case{"JsonTruncatedFile",
                 {"-j", "FILE"},
                 concat({json_two, from_hex("00 00 00 09 82")}),
                 "{\"a\":1,\"b\":[true,\"x\"]}\n5\n",
                 short_read(1, 9, "record 2 at offset 19", test::overrun_hint(9)),
                 2}),
    test::case_name);

// Runs over several files name the file in the place; a plain file that is
// compressed data is named so by its suffix only when it is read as plain.
TEST(Record_reader, PlaceNamesTheFileWhenAsked) {
    const Bytes cut = concat({two, from_hex("00 00 00 05 01 02")});
    for (const bool naming : {false, true}) {
        const auto file = test::memory_file(cut, IO::Back_end::plain, "x.rec");
        Records::Record_reader reader(*file);
        reader.set_naming(naming);
        unsigned char payload[8];
        test::expect_throw_text<IO::exception>(
            [&] {
                reader.placed([&] {
                    while (reader.next()) reader.read_payload(payload);
                });
            },
            "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of "
            "data requested. Read 2B out of 5B requested] (record 2 at offset 12" +
                std::string(naming ? " in [x.rec]" : "") + ")" + test::overrun_hint(5));
    }
}

// Passing over the records whole in the file's buffer gives the places and
// the failure that reading them one at a time gives: across the buffer's
// edges, past a record larger than the buffer, with a limit, and at a cut
// last record, plain and decoded. A walk bounded by an offset leaves the
// first record at or after it to next(), as an index's checkpoints need.
TEST(Record_reader, SkippingInsideTheBufferKeepsEveryPlace) {
    std::vector<Bytes> payloads;
    for (std::uint32_t i = 0; i < 4000; ++i) payloads.push_back(Bytes(i % 301, 0xA5));
    payloads.insert(payloads.begin() + 2000, Bytes(300000, 0x5A));
    const Bytes data = concat({test::records(payloads), from_hex("00 00 00 05 01 02")});
    constexpr std::uint64_t step = 10007;
    const auto walk = [](IO::File& file, bool buffered) {
        Records::Record_reader reader(file);
        std::vector<Records::Record_place> places;
        std::string failure;
        try {
            for (std::uint64_t limit = 1, until = step;; limit = limit % 7 + 1) {
                if (buffered && reader.skip_buffered(limit, until) > 0) {
                    places.push_back(reader.get_place());
                    EXPECT_LT(reader.get_place().offset, until);
                    continue;
                }
                if (!reader.next()) break;
                reader.skip_payload();
                places.push_back(reader.get_place());
                if (reader.get_place().offset >= until)
                    until = (reader.get_place().offset / step + 1) * step;
            }
        } catch (const IO::exception& error) {
            failure = error.what() + reader.where();
        }
        return std::make_pair(places, failure);
    };
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        const Bytes stored = gzip ? test::gzip(data) : data;
        const IO::Back_end back_end = gzip ? IO::Back_end::gzip : IO::Back_end::plain;
        const auto one = walk(*test::memory_file(stored, back_end, "x"), false);
        const auto walked = walk(*test::memory_file(stored, back_end, "x"), true);
        ASSERT_EQ(one.first.size(), payloads.size());
        EXPECT_NE(one.second.find("Read 2B out of 5B requested"), std::string::npos) << one.second;
        EXPECT_NE(one.second.find("(record 4001 at offset"), std::string::npos) << one.second;
        EXPECT_EQ(walked.second, one.second);
        // A walk's place is its last record's: each is one of the places read.
        std::size_t at = 0;
        for (const Records::Record_place& place : walked.first) {
            while (at < one.first.size() && one.first[at].index != place.index) ++at;
            ASSERT_LT(at, one.first.size());
            EXPECT_EQ(one.first[at].offset, place.offset);
            EXPECT_EQ(one.first[at].length, place.length);
        }
        EXPECT_EQ(walked.first.back().index, one.first.back().index);
        EXPECT_LT(walked.first.size(), one.first.size() / 2);
        // The first record at or after each multiple of the step came alone.
        std::uint64_t bound = step;
        for (const Records::Record_place& place : one.first) {
            if (place.offset < bound) continue;
            const bool alone = std::any_of(
                walked.first.begin(), walked.first.end(),
                [&](const Records::Record_place& seen) { return seen.index == place.index; });
            EXPECT_TRUE(alone) << "record " << place.index;
            bound = (place.offset / step + 1) * step;
        }
    }
}

// For runs that need what a Cli_case has no field for: a working directory, a full device as
// output, a memory limit or redirection by a shell.
class Cli_failure : public test::Temp_dir_test {};

// "-" is standard input, never a file of that name; "./-" is that file.
TEST_F(Cli_failure, DashIsStandardInputAndDotSlashDashIsAFile) {
    test::write_file(path("-"), record(from_hex("AA")));
    test::Run_options options;
    options.directory = dir;
    const Bytes input = record(from_hex("BB"));
    const Cli_case cases[] = {
        {"dash", {"-"}, {}, "BB\n", std::nullopt, 0, input},
        {"dot slash dash", {"./-"}, {}, "AA\n", std::nullopt, 0, input},
        // Past "--" a "-" is still standard input: an operand, not an option.
        {"dash after the options' end", {"--", "-"}, {}, "BB\n", std::nullopt, 0, input},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, "", options);
}

TEST_F(Cli_failure, StandardInputThatIsADirectoryOrClosed) {
    // The test's standard input is redirected from the directory itself.
    const std::string refused =
        "[IO::File::File()] - Error: [IO error] - Description: [Cannot open [standard input] in "
        "read mode, error 21 (Is a directory)]\n";
    // Goes through a shell, which can redirect from a directory and close a descriptor. The single
    // quotes keep spaces in the paths together; a path with a single quote in it would break the
    // command.
    const std::string command = "'" + binary + "' - 2>'" + path("err") + "'";
    // system() returns a wait status with the exit code in bits 8 to 15: an exit with 2 comes back
    // as 512, and the shift restores 2.
    EXPECT_EQ(std::system((command + " < '" + dir + "'").c_str()) >> 8, 2);
    EXPECT_EQ(test::read_file(path("err")), refused);
    // A closed one is held open for the run, unreadable: reading it fails
    // with its cause.
    EXPECT_EQ(std::system((command + " <&-").c_str()) >> 8, 2);
    // The shell empties the file on each run, so it holds the second message alone. The 4 bytes
    // requested are the length field of the first record, and error 9 is the cause the closed
    // descriptor gives.
    EXPECT_EQ(
        test::read_file(path("err")),
        "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of "
        "data requested. Read 0B out of 4B requested, error 9 (Bad file descriptor)] (record 0 "
        "at offset 0)\n");
}

TEST_F(Cli_failure, HelpAndVersionThatCannotBeWritten) {
    test::Run_options options;
    options.stdout_path = "/dev/full";
    for (const char* option : {"--help", "--version"})
        test::expect_case(binary,
                          {option,
                           {option},
                           {},
                           std::nullopt,
                           "[Cli::parse_command_line()] - Error: [IO error] - Description: "
                           "[Cannot write to standard output, error 28 (No space left on "
                           "device)]\n",
                           2},
                          "", options);
}

TEST_F(Cli_failure, FullStandardOutputIsReportedInBothModes) {
    const std::string file = path("data.rec");
    test::write_file(file, records({from_hex("05"), from_hex("A1 61")}));
    test::Run_options options;
    options.stdout_path = "/dev/full";
    const auto full = test::err_line_with(
        "Cannot write to standard output, error 28 (No space left on device)]\n");
    const Cli_case cases[] = {
        {"hex", {"FILE"}, {}, std::nullopt, std::nullopt, 2, std::nullopt, full},
        {"-j", {"FILE", "-j"}, {}, std::nullopt, std::nullopt, 2, std::nullopt, full},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, file, options);
}

// A length announcing more than memory allows is a memory error only where
// the data holds that much: data that ends first is a truncated file,
// whatever reads it. A plain file's size shows it before anything is
// allocated; compressed data is passed over once memory has run out.
TEST_F(Cli_failure, PayloadBeyondMemoryIsATruncationWhereTheDataEnds) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limit";
#endif
    const Bytes cut = concat({record(from_hex("81 A1 6E 00")), from_hex("FF FF FF F0")});
    test::write_file(path("cut.rec"), cut);
    test::write_through(path("cut.rec.gz"), cut);
    test::write_through(path("cut.rec.zst"), cut);
    // A sparse file that holds a payload of 608 MiB.
    const std::uint32_t large = std::uint32_t{608} << 20;
    Bytes whole = record(from_hex("01 02"));
    whole.resize(whole.size() + 4);
    Records::encode_length(large, whole.data() + 6);
    test::write_file(path("whole.rec"), whole);
    ASSERT_EQ(::truncate(path("whole.rec").c_str(), static_cast<off_t>(10 + std::uint64_t{large})),
              0);
    const std::string truncated =
        short_read(0, 0xFFFFFFF0, "record 1 at offset 8", test::overrun_hint(0xFFFFFFF0));
    // The lines before the one too large print.
    const auto row = [this](const std::vector<std::string>& args, const std::string& err) {
        Cli_case one{args.back() + " " + args[0], {}, {}, std::nullopt, err, 2};
        for (const std::string& arg : args)
            one.args.push_back(arg.find(".rec") != std::string::npos ? path(arg) : arg);
        if (args.size() == 1) one.out = args[0] == "whole.rec" ? "0102\n" : "81A16E00\n";
        return one;
    };
    const Cli_case cases[] = {
        row({"cut.rec"}, truncated),
        row({"-c", "cut.rec"}, truncated),
        row({"cut.rec.gz"}, truncated),
        row({"cut.rec.zst"}, truncated),
        row({"-c", "cut.rec.zst"}, truncated),
        row({"--tail", "1", "cut.rec.zst"}, truncated),
        row({"--stats", "cut.rec.zst"}, truncated),
        row({"whole.rec"},
            "[Records::allocate_payload()] - Error: [Memory error] - Description: [Cannot allocate "
            "637534208B "
            "for a record payload]\n"),
    };
    test::Run_options options;
    options.address_limit = 512ull << 20;
    for (const Cli_case& one : cases) test::expect_case(binary, one, "", options);
}

// msgpack-c reserves an announced container's elements before it sees them:
// five bytes announcing 268 million elements cost gigabytes, which it cannot
// get under a memory limit. That is "Cannot unpack", not a crash.
TEST_F(Cli_failure, ContainerAnnouncingMoreThanMemoryCannotUnpack) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than the limit";
#endif
    const std::string file = path("data.rec");
    test::write_file(file, records({from_hex("05"), from_hex("DD 10 00 00 00"), from_hex("06")}));
    test::Run_options options;
    options.address_limit = 512ull << 20;
    test::expect_case(
        binary, {"-j", {"-j", "FILE"}, {}, "5\n", "Cannot unpack (record 1 at offset 5)\n", 2},
        file, options);
}

}  // namespace

namespace {

// Every byte value, at every offset within a 16-byte block and across
// lengths that end inside one, encodes as printf's "%02X" would.
TEST(Encode_hex, MatchesPrintfForEveryByteAndLength) {
    // The furthest slice ends at 15 + 583 = 598, inside these 600 bytes; longer lengths or offsets
    // below need more data.
    Bytes data(600);
    // 13 is odd, so every run of 256 bytes holds each value once. Adding i / 256 shifts each run
    // against the one before: byte 0 is 0 and byte 256 is 1, so the data does not repeat with a
    // period of 256.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + i / 256);
    // Two digits for each byte and no room for a terminator, shared by all the slices.
    std::vector<char> out(2 * data.size());
    for (std::size_t offset = 0; offset < 16; ++offset) {
        // Zero, one, and lengths just below, at and just above 16 and 32 meet the boundaries of
        // whole blocks; 256 is a long run of whole blocks and 583 leaves 7 bytes after 36 of them.
        for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 256u, 583u}) {
            const Bytes slice(data.begin() + static_cast<long>(offset),
                              data.begin() + static_cast<long>(offset + length));
            encode_hex(slice.data(), slice.size(), out.data());
            // The string is built with an explicit length, so the output need not end in a null,
            // and digits left in the buffer by an earlier, longer slice are not compared. The
            // newline is added to match hex_line.
            EXPECT_EQ(std::string(out.data(), 2 * length) + "\n", hex_line(slice))
                << offset << " " << length;
        }
    }
}

}  // namespace
