// Selecting, counting, locating and summarising records, end to end: the
// same answers from a plain and a gzip file, the complete records' answer
// before the message of a damaged file, and usage errors for combinations
// that make no sense.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli_cases.h"
#include "io/byte_source.h"
#include "io/file.h"
#include "recdump/dump_run.h"
#include "support.h"

namespace {

using test::Bytes;
using test::Cli_case;
using test::from_hex;
using test::hex;

// The build supplies the path as a macro. Tests that go through it run the program as a separate
// process, so they see its real output, messages and exit status.
const std::string binary = RECDUMP_BINARY;

// Six records, each with its -j and -J rendering.
struct Fixture_record {
    // MessagePack bytes alone. The length field in front of them is added when the file image is
    // built, so a payload of 4 bytes takes 8 in the file.
    Bytes payload;
    std::string json_like;
    std::string json;
};

// Tests below rely on the order and sizes of these records. Payloads of 4, 8, 1, 4, 12 and 1 bytes
// put the records at offsets 0, 8, 20, 25, 33 and 49 and end the file at 54, the offset the
// damaged-file test expects. The fifth is the one whose two renderings differ. A change here also
// moves the figures of the --stats summaries.
const std::vector<Fixture_record> six = {
    {from_hex("81 A1 61 00"), "{\"a\":0}", "{\"a\":0}"},
    {from_hex("82 A1 61 01 A1 62 A1 78"), "{\"a\":1,\"b\":\"x\"}", "{\"a\":1,\"b\":\"x\"}"},
    {from_hex("C3"), "true", "true"},
    {from_hex("93 01 02 03"), "[1,2,3]", "[1,2,3]"},
    {from_hex("81 A1 61 CB 3F F8 00 00 00 00 00 00"), "{\"a\":}", "{\"a\":1.5}"},
    {from_hex("05"), "5", "5"},
};

// The whole file image of `six`, each payload behind its length field. Tests append to it or
// compress it as they need.
Bytes six_bytes() {
    std::vector<Bytes> payloads;
    for (const auto& one : six) payloads.push_back(one.payload);
    return test::records(payloads);
}

// Offsets of each record's length field, summed here from the payload sizes.
std::vector<std::uint64_t> offsets_of(const std::vector<Bytes>& payloads) {
    std::vector<std::uint64_t> offsets;
    std::uint64_t at = 0;
    for (const Bytes& payload : payloads) {
        offsets.push_back(at);
        // A length field takes 4 bytes, and the next record follows the payload without padding.
        // Payloads of 4, 8 and 1 bytes give 0, 8 and 20; an empty payload still moves the offset
        // by 4.
        at += 4 + payload.size();
    }
    return offsets;
}

// The lines the selected records of `six` give in `mode` ("", "-j", "-J"),
// with their places when `placed`.
std::string expected_lines(const std::vector<std::size_t>& indices, const std::string& mode,
                           bool placed) {
    std::vector<Bytes> payloads;
    for (const auto& one : six) payloads.push_back(one.payload);
    // Offsets are computed over all six records and then looked up by index, because a record
    // keeps its place in the file whatever the selection leaves out before it.
    const std::vector<std::uint64_t> offsets = offsets_of(payloads);
    std::string out;
    for (const std::size_t i : indices) {
        const std::string index = std::to_string(i), offset = std::to_string(offsets[i]),
                          length = std::to_string(six[i].payload.size());
        // JSON lines with places wrap the value in an object. The other two modes, and -J without
        // places, share the plain path below.
        if (mode == "-J" && placed) {
            out += "{\"index\":" + index + ",\"offset\":" + offset + ",\"length\":" + length +
                   ",\"value\":" + six[i].json + "}\n";
            continue;
        }
        // Outside JSON lines the place is three tab-separated columns before the rendering, for
        // example "1", "8" and "8" for the second record.
        if (placed) out += index + '\t' + offset + '\t' + length + '\t';
        // An empty mode falls through to the hex rendering.
        out += mode == "-J" ? six[i].json : mode == "-j" ? six[i].json_like : hex(six[i].payload);
        out += '\n';
    }
    return out;
}

// The case of `args` (then `mode` and --offsets when `placed`) on the six
// records, which prints the records at `indices`.
Cli_case selected(const std::string& name, const std::vector<std::string>& args,
                  const std::vector<std::size_t>& indices, const std::string& mode, bool placed) {
    std::vector<std::string> all = {"FILE"};
    all.insert(all.end(), args.begin(), args.end());
    if (!mode.empty()) all.push_back(mode);
    if (placed) all.push_back("--offsets");
    return {name, all, {}, expected_lines(indices, mode, placed), "", 0};
}

class Select : public test::Cli_test {
protected:
    // Expects every case on the six records, plain and in gzip.
    void expect_on_six(const std::vector<Cli_case>& cases) {
        test::write_file(path("six.rec"), six_bytes());
        test::write_through(path("six.rec.gz"), six_bytes());
        for (const char* name : {"six.rec", "six.rec.gz"}) {
            SCOPED_TRACE(name);
            for (const Cli_case& c : cases) test::expect_case(binary, c, path(name));
        }
    }
};

TEST_P(Select, PlainAndGzipGiveTheSelectedRecords) {
    expect_on_six({GetParam()});
}

INSTANTIATE_TEST_SUITE_P(
    Recdump, Select,
    ::testing::Values(
        selected("All", {}, {0, 1, 2, 3, 4, 5}, "", false),
        selected("Head", {"-n", "2"}, {0, 1}, "", false),
        selected("HeadZero", {"--head", "0"}, {}, "", false),
        selected("HeadBeyondTheEnd", {"--head=100"}, {0, 1, 2, 3, 4, 5}, "", false),
        selected("Skip", {"--skip", "2"}, {2, 3, 4, 5}, "", false),
        selected("SkipAll", {"--skip", "6"}, {}, "", false),
        selected("SkipBeyondTheEnd", {"--skip", "18446744073709551615"}, {}, "", false),
        selected("SkipThenHead", {"--skip", "1", "-n", "2"}, {1, 2}, "", false),
        selected("HeadThenSkip", {"-n", "2", "--skip", "3"}, {3, 4}, "", false),
        selected("Tail", {"--tail", "2"}, {4, 5}, "", false),
        selected("TailZero", {"--tail", "0"}, {}, "", false),
        selected("TailLongerThanTheFile", {"--tail", "100"}, {0, 1, 2, 3, 4, 5}, "", false),
        selected("TailOfWhatSkipLeaves", {"--skip", "3", "--tail", "5"}, {3, 4, 5}, "", false),
        selected("SkipInsideTheTail", {"--skip", "1", "--tail", "2"}, {4, 5}, "", false),
        selected("Offsets", {}, {0, 1, 2, 3, 4, 5}, "", true),
        selected("OffsetsOfTheTail", {"--tail", "2"}, {4, 5}, "", true),
        selected("OffsetsAfterSkip", {"--skip", "4"}, {4, 5}, "", true),
        selected("JsonLinesSkipThenHead", {"--skip", "1", "-n", "2"}, {1, 2}, "-J", false),
        selected("JsonLinesEnvelope", {"-n", "3"}, {0, 1, 2}, "-J", true),
        selected("JsonLinesEnvelopeOfTheTail", {"--tail", "3"}, {3, 4, 5}, "-J", true),
        selected("JsonLikeWithOffsets", {"--tail", "1"}, {5}, "-j", true),
        selected("JsonLikeHead", {"-n", "1"}, {0}, "-j", false)),
    test::case_name);

// --count prints the number of records selected and nothing else.
TEST_F(Select, CountsTheSelectedRecords) {
    expect_on_six({
        {"count", {"FILE", "-c"}, {}, "6\n", "", 0},
        {"count of the head", {"FILE", "--count", "-n", "4"}, {}, "4\n", "", 0},
        {"count of no head", {"FILE", "-c", "-n", "0"}, {}, "0\n", "", 0},
        {"count after skip", {"FILE", "-c", "--skip", "2"}, {}, "4\n", "", 0},
        {"count after skipping all", {"FILE", "-c", "--skip", "9"}, {}, "0\n", "", 0},
        {"count of the tail", {"FILE", "-c", "--tail", "3"}, {}, "3\n", "", 0},
        {"count of a long tail", {"FILE", "-c", "--tail", "10"}, {}, "6\n", "", 0},
        {"count of skip and tail", {"FILE", "-c", "--skip", "4", "--tail", "3"}, {}, "2\n", "", 0},
    });
    test::write_file(path("empty.rec"), Bytes{});
    test::expect_case(binary, {"empty", {"FILE", "-c"}, {}, "0\n", std::nullopt, 0},
                      path("empty.rec"));
}

// --offsets: index, offset and length of every record, checked against the
// offsets summed from the payloads written, across sizes that take several
// reads and a gzip file.
TEST_F(Select, OffsetsAreWhereTheRecordsStand) {
    std::vector<Bytes> payloads;
    for (const std::size_t size : {0u, 1u, 300u, 70000u, 0u, 5u, 200000u, 3u})
        payloads.push_back(test::counting(size, static_cast<unsigned>(size)));
    test::write_file(path("sizes.rec"), test::records(payloads));
    test::write_through(path("sizes.rec.gz"), test::records(payloads));
    const std::vector<std::uint64_t> offsets = offsets_of(payloads);
    for (const char* name : {"sizes.rec", "sizes.rec.gz"}) {
        SCOPED_TRACE(name);
        std::string expected;
        for (std::size_t i = 1; i < payloads.size(); ++i)
            expected += std::to_string(i) + '\t' + std::to_string(offsets[i]) + '\t' +
                        std::to_string(payloads[i].size()) + '\t' + hex(payloads[i]) + '\n';
        test::expect_case(
            binary,
            {"offsets", {"FILE", "--offsets", "--skip", "1"}, {}, expected, std::nullopt, 0},
            path(name));
    }
}

// A file cut short: the answer for its complete records, then the message and
// status 2; -n that has its records before the damage never reaches it.
TEST_F(Select, DamagedFileAnswersForItsCompleteRecordsFirst) {
    Bytes cut = six_bytes();
    const Bytes tail = from_hex("00 00 00 09 82 A1");
    cut.insert(cut.end(), tail.begin(), tail.end());
    test::write_file(path("cut.rec"), cut);
    const std::string message =
        "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of data "
        "requested. Read 2B out of 9B requested] (record 6 at offset 54)" +
        test::overrun_hint(9) + "\n";
    const std::vector<Cli_case> cases = {
        {"count", {"FILE", "-c"}, {}, "6\n", message, 2},
        {"count of the tail", {"FILE", "-c", "--tail", "2"}, {}, "2\n", message, 2},
        {"tail", {"FILE", "--tail", "2"}, {}, expected_lines({4, 5}, "", false), message, 2},
        {"envelope of the tail",
         {"FILE", "--tail", "2", "-J", "--offsets"},
         {},
         expected_lines({4, 5}, "-J", true),
         message,
         2},
        {"skip", {"FILE", "--skip", "4"}, {}, expected_lines({4, 5}, "", false), message, 2},
        {"skip past the end", {"FILE", "--skip", "8"}, {}, "", message, 2},
        {"count after skipping past the end", {"FILE", "-c", "--skip", "8"}, {}, "0\n", message, 2},
        {"head of the complete records",
         {"FILE", "-n", "6"},
         {},
         expected_lines({0, 1, 2, 3, 4, 5}, "", false),
         "",
         0},
        {"count of the complete records", {"FILE", "-c", "-n", "6"}, {}, "6\n", "", 0},
        {"head past them",
         {"FILE", "-n", "7"},
         {},
         expected_lines({0, 1, 2, 3, 4, 5}, "", false),
         message,
         2},
        {"stats",
         {"FILE", "--stats", "-J"},
         {},
         std::nullopt,
         message,
         2,
         std::nullopt,
         [](const test::Run_result& result) {
             EXPECT_EQ(result.out.compare(0, 14, "{\"records\":6,\""), 0) << result.out;
         }},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, path("cut.rec"));
}

// A gzip file cut in the middle: whatever zlib delivers before the damage,
// --count, --tail and --skip agree with the full dump of the same file.
TEST_F(Select, TruncatedGzipAgreesWithTheFullDump) {
    std::vector<Bytes> payloads;
    for (unsigned i = 0; i < 3000; ++i) payloads.push_back(test::counting(i % 97, i));
    test::write_file(path("many.rec"), test::records(payloads));
    ASSERT_TRUE(test::shell("cd " + dir +
                            " && gzip -c many.rec > whole.gz && head -c $(( $(stat -c %s "
                            "whole.gz) / 2 )) whole.gz > cut.gz"));
    const auto full = test::run_tool(binary, {path("cut.gz")});
    ASSERT_EQ(full.status, 2);
    ASSERT_NE(full.err, "");
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = full.out.find('\n', at)) != std::string::npos;
         at = end + 1)
        lines.push_back(full.out.substr(at, end + 1 - at));
    ASSERT_GT(lines.size(), 10u);
    const auto join = [&](std::size_t from) {
        std::string text;
        for (std::size_t i = from; i < lines.size(); ++i) text += lines[i];
        return text;
    };
    const Cli_case cases[] = {
        {"count", {"FILE", "-c"}, {}, std::to_string(lines.size()) + "\n", full.err, 2},
        {"tail", {"FILE", "--tail", "3"}, {}, join(lines.size() - 3), full.err, 2},
        {"skip", {"FILE", "--skip", "10"}, {}, join(10), full.err, 2},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, path("cut.gz"));
}

// Combinations that make no sense, and counts that are not whole numbers,
// are usage errors: one line, status 1, the file never opened.
TEST_F(Select, CombinationsThatMakeNoSenseAreUsageErrors) {
    const std::string missing = path("missing.rec");
    const auto usage = [](std::vector<std::string> args, const std::string& err) {
        std::string name;
        for (const std::string& arg : args) name += (name.empty() ? "" : " ") + arg;
        args.insert(args.begin(), "FILE");
        return Cli_case{name, args, {}, "", err, 1};
    };
    const Cli_case cases[] = {
        usage({"-c", "--stats"}, "recdump: -c (--count) and --stats exclude each other\n"),
        usage({"--stats", "--count"}, "recdump: -c (--count) and --stats exclude each other\n"),
        usage({"-c", "-j"}, "recdump: -c (--count) and -j (--json) exclude each other\n"),
        usage({"-c", "-J"}, "recdump: -c (--count) and -J (--jsonl) exclude each other\n"),
        usage({"-c", "--offsets"}, "recdump: -c (--count) and --offsets exclude each other\n"),
        usage({"--stats", "-j"}, "recdump: --stats and -j (--json) exclude each other\n"),
        usage({"--offsets", "--stats"}, "recdump: --stats and --offsets exclude each other\n"),
        usage({"-n", "1", "--tail", "1"}, "recdump: -n (--head) and --tail exclude each other\n"),
        usage({"-n", "x"},
              "Invalid record count [x] for -n (--head), a whole number is expected\n"),
        usage({"--skip", "-1"},
              "Invalid record count [-1] for --skip, a whole number is expected\n"),
        usage({"--tail", ""}, "Invalid record count [] for --tail, a whole number is expected\n"),
        usage({"--tail", "18446744073709551616"},
              "Invalid record count [18446744073709551616] for --tail, a whole number is "
              "expected\n"),
        usage({"--skip"},
              "recdump: option '--skip' requires an argument\nUnrecognized option\n"
              "Try 'recdump --help'.\n"),
        usage({"--offsets=1"},
              "recdump: option '--offsets' doesn't allow an argument\nUnrecognized option\n"
              "Try 'recdump --help'.\n"),
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, missing);
}

// Eight records checked by hand: sizes 4 8 1 4 12 1 1 3 (34 bytes; nearest
// rank median 3, 99th percentile 12), four maps, one invalid payload, a key
// that is not a string.
Bytes summary_bytes() {
    std::vector<Bytes> payloads;
    for (const auto& one : six) payloads.push_back(one.payload);
    // C1 is the one byte MessagePack assigns to nothing, so this payload cannot be unpacked and
    // counts as "invalid". It still adds to the records and sizes.
    payloads.push_back(from_hex("C1"));
    // A map from the integer 1 to nil. Its key is listed as the text "1".
    payloads.push_back(from_hex("81 01 C0"));
    return test::records(payloads);
}

// Sorted, the sizes are 1 1 1 3 4 4 8 12: rank 4 of 8 is the median 3, and rank 7.92 rounds up to
// 8, giving 12. Size rows double in width, and bars are scaled to 40 marks for the fullest row and
// rounded down, so 1 record of 3 gets 13 and 2 get 26. Types with equal counts do not follow the
// file: the array record stands before the integer, yet "int" is listed first.
const std::string summary_text =
    "records        8\n"
    "payload bytes  34\n"
    "payload size   min 1, median 3, 99th percentile 12, max 12\n"
    "\n"
    "size  records\n"
    "1           3  ########################################\n"
    "2-3         1  #############\n"
    "4-7         2  ##########################\n"
    "8-15        2  ##########################\n"
    "\n"
    "value type  records\n"
    "map               4\n"
    "bool              1\n"
    "int               1\n"
    "array             1\n"
    "invalid           1\n"
    "\n"
    "map key  count  value types\n"
    "\"a\"          3  int 2, float 1\n"
    "\"b\"          1  str 1\n"
    "\"1\"          1  nil 1\n";

// The same figures as the text, plus two it leaves out here: the number of keys that found no room
// in the table, and the table's cap of 1024.
const std::string summary_json =
    "{\"records\":8,\"payload_bytes\":34,\"size\":{\"min\":1,\"median\":3,\"p99\":12,\"max\":12},"
    "\"histogram\":[{\"from\":1,\"to\":1,\"records\":3},{\"from\":2,\"to\":3,\"records\":1},"
    "{\"from\":4,\"to\":7,\"records\":2},{\"from\":8,\"to\":15,\"records\":2}],"
    "\"types\":{\"map\":4,\"bool\":1,\"int\":1,\"array\":1,\"invalid\":1},"
    "\"keys\":[{\"key\":\"a\",\"count\":3,\"types\":{\"int\":2,\"float\":1}},"
    "{\"key\":\"b\",\"count\":1,\"types\":{\"str\":1}},"
    "{\"key\":\"1\",\"count\":1,\"types\":{\"nil\":1}}],\"other_keys\":0,\"max_keys\":1024}\n";

// Checks `json` with Python's json module and `check`, an expression on it (d).
void expect_python_accepts(const std::string& json, const std::string& check = "True") {
    test::Run_options options;
    options.has_stdin = true;
    options.stdin_data = json;
    // `check` is pasted into the Python source, so it must be a valid expression there. Output
    // that is not one JSON value, or a check that is false, ends Python with an error before it
    // prints "ok"; a failed assertion also shows the parsed data on standard error.
    const auto result = test::run(
        "/usr/bin/python3",
        {"python3", "-c",
         "import json, sys\nd = json.load(sys.stdin)\nassert " + check + ", d\nprint('ok')"},
        options);
    EXPECT_EQ(result.out, "ok\n") << result.err << json.substr(0, 300);
}

// A check that standard output is what expect_python_accepts accepts.
std::function<void(const test::Run_result&)> python_accepts(const std::string& check) {
    return [check](const test::Run_result& result) { expect_python_accepts(result.out, check); };
}

TEST_F(Select, StatsOfAHandCheckedFile) {
    test::write_file(path("eight.rec"), summary_bytes());
    test::write_through(path("eight.rec.gz"), summary_bytes());
    const Cli_case whole[] = {
        {"text", {"FILE", "--stats"}, {}, summary_text, std::nullopt, 0},
        {"json",
         {"FILE", "--stats", "-J"},
         {},
         summary_json,
         std::nullopt,
         0,
         std::nullopt,
         python_accepts("d['records'] == 8 and d['keys'][0]['key'] == 'a'")},
    };
    for (const char* name : {"eight.rec", "eight.rec.gz"}) {
        SCOPED_TRACE(name);
        for (const Cli_case& c : whole) test::expect_case(binary, c, path(name));
    }
    // The selection applies: the last two records are the invalid one and the map.
    const Cli_case parts[] = {
        {"tail",
         {"FILE", "--stats", "-J", "--tail", "2"},
         {},
         std::nullopt,
         std::nullopt,
         0,
         std::nullopt,
         python_accepts("d['records'] == 2 and d['types'] == {'map': 1, 'invalid': 1}")},
        {"head after skip",
         {"FILE", "--stats", "-J", "-n", "1", "--skip", "2"},
         {},
         std::nullopt,
         std::nullopt,
         0,
         std::nullopt,
         python_accepts("d['records'] == 1 and d['types'] == {'bool': 1}")},
    };
    for (const Cli_case& c : parts) test::expect_case(binary, c, path("eight.rec"));
}

TEST_F(Select, StatsOfAnEmptyFile) {
    test::write_file(path("empty.rec"), Bytes{});
    const Cli_case cases[] = {
        {"text", {"FILE", "--stats"}, {}, "records        0\npayload bytes  0\n", std::nullopt, 0},
        {"json",
         {"FILE", "--stats", "-J"},
         {},
         std::nullopt,
         std::nullopt,
         0,
         std::nullopt,
         python_accepts("d['records'] == 0 and d['size']['median'] is None")},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c, path("empty.rec"));
}

// Above 64 KiB the percentiles are rounded down by less than 1/256 (marked
// "~" in the text); the key table stops at its cap and counts the rest.
TEST_F(Select, StatsStayBounded) {
    test::write_file(path("large.rec"),
                     test::records({Bytes(100000, 0xC0), Bytes(100001, 0xC0), Bytes(5, 0xC0)}));
    test::expect_case(
        binary,
        {"percentiles",
         {"FILE", "--stats"},
         {},
         std::nullopt,
         std::nullopt,
         0,
         std::nullopt,
         [](const test::Run_result& result) {
             EXPECT_NE(result.out.find("min 5, median ~99840, 99th percentile ~99840, max 100001"),
                       std::string::npos)
                 << result.out;
         }},
        path("large.rec"));

    Bytes keys = from_hex("DE 04 4C");  // a map of 1100 entries
    for (unsigned i = 0; i < 1100; ++i) {
        const std::string key = "k" + std::to_string(i);
        keys.push_back(static_cast<unsigned char>(0xA0 + key.size()));
        keys.insert(keys.end(), key.begin(), key.end());
        keys.push_back(0xC3);
    }
    Bytes long_key = from_hex("81 D9 FF");  // one key of 255 bytes: 257 with its quotes
    long_key.insert(long_key.end(), 255, 'x');
    long_key.push_back(0x01);
    test::write_file(path("keys.rec"), test::records({keys, long_key, from_hex("81 A2 6B 30 C0")}));
    test::expect_case(binary,
                      {"key table",
                       {"FILE", "--stats", "-J"},
                       {},
                       std::nullopt,
                       std::nullopt,
                       0,
                       std::nullopt,
                       python_accepts("len(d['keys']) == 1024 and d['other_keys'] == 77 and "
                                      "d['keys'][0] == {'key': 'k0', 'count': 2, 'types': "
                                      "{'bool': 1, 'nil': 1}}")},
                      path("keys.rec"));
}

}  // namespace

namespace {

// Standard output goes to `path` while it lives.
class Stdout_to_file {
public:
    explicit Stdout_to_file(const std::string& path) : saved(dup(STDOUT_FILENO)) {
        // Text already buffered belongs to the old output. Left in the buffer, it would land in
        // the file.
        std::fflush(stdout);
        // Truncation matters because run_over() uses the same output name again for later runs in
        // one test.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Replaces the descriptor itself, so output through stdio and direct writes to it both
        // reach the file.
        dup2(fd, STDOUT_FILENO);
        // Descriptor 1 now keeps the file open, so this second one can go.
        close(fd);
    }
    ~Stdout_to_file() {
        // Must come before the descriptor is put back: what is still buffered was written for the
        // file and would otherwise go to the real output.
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }

private:
    // A duplicate of the original standard output, owned by this object and closed once it has
    // been restored.
    int saved;
};

// Runs over several files as one sequence, as the program will: the
// selection counts across them, places stay within each file, and the JSON
// envelope names the file when asked.
std::string run_over(const std::vector<std::string>& paths, const Dump_options& options) {
    // Placed beside the first input, so `paths` must not be empty.
    const std::string out = paths.front() + ".out";
    {
        // Declared before the run and so destroyed after it: anything the run writes up to its own
        // end goes to the file. The file is read after the block, when the buffer has been
        // flushed.
        const Stdout_to_file redirect(out);
        // One run for all the files, since the selection's counts have to carry over from one to
        // the next.
        Dump_run run(options, nullptr);
        for (const std::string& path : paths) {
            // Asked before the next file is opened, so a selection that is already complete leaves
            // the later files untouched.
            if (!run.wants_more()) break;
            IO::File file(path, IO::read);
            // Passes the name without its directory, which keeps the temporary path out of the
            // expected text. A path without a slash would be passed whole, as npos + 1 is 0.
            run.read(file, path.substr(path.rfind('/') + 1));
        }
        // Needed after the last file: a count over all files, or the last records of the sequence,
        // cannot be known earlier.
        run.finish();
    }
    return test::read_file(out);
}

class Several_files : public test::Temp_dir_test {};

TEST_F(Several_files, SelectAcrossThemAndNameThemInTheEnvelope) {
    test::write_file(path("a.rec"), test::records({from_hex("01"), from_hex("02")}));
    // The quote in the name must come out escaped in the envelope, or the line would not be JSON.
    test::write_file(path("q\"t.rec"), test::records({from_hex("03"), from_hex("04")}));
    const std::vector<std::string> both = {path("a.rec"), path("q\"t.rec")};
    Dump_options options;
    options.format = Line_format::jsonl;
    options.with_place = true;
    options.name_files = true;
    // The values in sequence are 1, 2, 3, 4. Skipping one and taking two gives 2 from the first
    // file and 3 from the second, where index and offset start again at 0.
    options.selection.skip = 1;
    options.selection.head = 2;
    EXPECT_EQ(run_over(both, options),
              "{\"file\":\"a.rec\",\"index\":1,\"offset\":5,\"length\":1,\"value\":2}\n"
              "{\"file\":\"q\\\"t.rec\",\"index\":0,\"offset\":0,\"length\":1,\"value\":3}\n");
    // A fresh Selection clears the skip and the head, which would otherwise still apply alongside
    // the tail.
    options.selection = Selection{};
    // The last three reach back into the first file, so a record held until the end must keep the
    // name and place it was read with.
    options.selection.tail = 3;
    EXPECT_EQ(run_over(both, options),
              "{\"file\":\"a.rec\",\"index\":1,\"offset\":5,\"length\":1,\"value\":2}\n"
              "{\"file\":\"q\\\"t.rec\",\"index\":0,\"offset\":0,\"length\":1,\"value\":3}\n"
              "{\"file\":\"q\\\"t.rec\",\"index\":1,\"offset\":5,\"length\":1,\"value\":4}\n");
    options.name_files = false;
    options.selection = Selection{};
    options.selection.head = 1;
    EXPECT_EQ(run_over(both, options), "{\"index\":0,\"offset\":0,\"length\":1,\"value\":1}\n");
    Dump_options count;
    count.answer = Answer::count;
    count.selection.skip = 1;
    EXPECT_EQ(run_over(both, count), "3\n");
}

// The run names the file a failure happened in when it reads several: a
// record's place says it, and a salvaging read that fails, in no record,
// ends with the name alone.
TEST_F(Several_files, AFailureNamesItsFile) {
    const Bytes two = test::records({from_hex("01"), from_hex("02")});
    const std::string failed =
        "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of data "
        "requested. Read ";
    const std::string strict = failed + "2B out of 4B requested, error 5 (Input/output error)]";
    const std::string salvaging =
        failed + "7B out of 65536B requested, error 5 (Input/output error)]";
    const struct {
        Salvage salvage;
        bool name_files;
        std::string text;
    } cases[] = {
        {Salvage::off, false, strict + " (record 1 at offset 5)"},
        {Salvage::off, true, strict + " (record 1 at offset 5 in [b.rec])"},
        {Salvage::values, false, salvaging},
        {Salvage::values, true, salvaging + " in [b.rec]"},
    };
    for (const auto& c : cases) {
        Dump_options options;
        options.salvage = c.salvage;
        options.name_files = c.name_files;
        std::string text = "no failure";
        {
            const Stdout_to_file redirect(path("out"));
            Dump_run run(options, nullptr);
            IO::File file(std::make_unique<test::Failing_source>(two, 7), IO::Back_end::plain,
                          "b.rec");
            try {
                run.read(file, "b.rec");
            } catch (const IO::exception& error) {
                text = error.what();
            }
        }
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace

namespace {

// Through the program: files are read in order whatever their formats, and
// the first failure ends the run after the lines before it.
TEST_F(Several_files, ReadInOrderUntilTheFirstFailure) {
    test::write_file(path("a.rec"), test::records({from_hex("01"), from_hex("02")}));
    test::write_file(path("b.gz"), test::gzip(test::records({from_hex("03")})));
    test::write_file(path("c.rec"), test::records({from_hex("04")}));
    Bytes cut = test::records({from_hex("05"), from_hex("0607")});
    cut.pop_back();
    test::write_file(path("cut.rec"), cut);
    const Cli_case cases[] = {
        {"order", {path("c.rec"), path("a.rec"), path("b.gz")}, {}, "04\n01\n02\n03\n", "", 0},
        {"same file twice", {path("c.rec"), path("c.rec")}, {}, "04\n04\n", "", 0},
        {"failure in the middle",
         {path("a.rec"), path("cut.rec"), path("c.rec")},
         {},
         "01\n02\n05\n",
         std::nullopt,
         2,
         std::nullopt,
         test::err_line_with("in [" + path("cut.rec") + "]")},
        {"missing last",
         {path("a.rec"), path("b.gz"), path("missing.rec")},
         {},
         "",
         std::nullopt,
         2,
         std::nullopt,
         test::err_line_with("Cannot open [" + path("missing.rec") + "] in read mode")},
        {"missing compressed in the middle",
         {path("a.rec"), path("missing.zst"), path("c.rec")},
         {},
         "",
         std::nullopt,
         2,
         std::nullopt,
         test::err_line_with("[" + path("missing.zst") + "]")},
        {"-n stops before the later files",
         {"-n", "3", path("a.rec"), path("b.gz"), path("cut.rec")},
         {},
         "01\n02\n03\n",
         "",
         0},
        {"count across them", {"-c", path("a.rec"), path("b.gz"), path("c.rec")}, {}, "4\n", "", 0},
        {"count before a failure",
         {"-c", path("a.rec"), path("cut.rec")},
         {},
         "3\n",
         std::nullopt,
         2,
         std::nullopt,
         test::err_line_with("cut.rec")},
        {"envelope names each file",
         {"--offsets", "-J", "--skip", "1", path("a.rec"), path("c.rec")},
         {},
         "{\"file\":\"" + path("a.rec") +
             "\",\"index\":1,\"offset\":5,\"length\":1,\"value\":2}\n" + "{\"file\":\"" +
             path("c.rec") + "\",\"index\":0,\"offset\":0,\"length\":1,\"value\":4}\n",
         "",
         0},
        {"envelope of one file names none",
         {"--offsets", "-J", path("c.rec")},
         {},
         "{\"index\":0,\"offset\":0,\"length\":1,\"value\":4}\n",
         "",
         0},
    };
    for (const Cli_case& c : cases) test::expect_case(binary, c);
}

// Paths are checked before any output, but opened one at a time: a run over
// more files than the descriptor limit allows still reads them all, and one
// that cannot be opened still fails before the first line.
TEST_F(Several_files, MoreFilesThanOpenDescriptorsAreReadOneAtATime) {
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = path("f" + std::to_string(i) + (i % 2 == 0 ? ".rec" : ".gz"));
        const Bytes data = test::records({from_hex("01"), from_hex("02")});
        test::write_file(name, i % 2 == 0 ? data : test::gzip(data));
        files.push_back(name);
    }
    Cli_case all{"all", {"-c"}, {}, "80\n", std::nullopt, 0};
    all.args.insert(all.args.end(), files.begin(), files.end());
    Cli_case missing{"one missing",
                     {"-J"},
                     {},
                     "",
                     std::nullopt,
                     2,
                     std::nullopt,
                     test::err_line_with("Cannot open [" + path("missing.rec") + "]")};
    missing.args.insert(missing.args.end(), files.begin(), files.end());
    missing.args.push_back(path("missing.rec"));
    test::Run_options options;
    options.open_files_limit = 16;
    for (const Cli_case& c : {all, missing}) test::expect_case(binary, c, "", options);
}

}  // namespace
