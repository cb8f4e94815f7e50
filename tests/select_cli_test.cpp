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

#include "io/byte_source.h"
#include "io/file.h"
#include "recdump/dump_run.h"
#include "support.h"

namespace {

using test::Bytes;
using test::from_hex;
using test::hex;

const std::string binary = RECDUMP_BINARY;

// Six records, each with its -j and -J rendering.
struct Fixture_record {
    Bytes payload;
    std::string json_like;
    std::string json;
};

const std::vector<Fixture_record> six = {
    {from_hex("81 A1 61 00"), "{\"a\":0}", "{\"a\":0}"},
    {from_hex("82 A1 61 01 A1 62 A1 78"), "{\"a\":1,\"b\":\"x\"}", "{\"a\":1,\"b\":\"x\"}"},
    {from_hex("C3"), "true", "true"},
    {from_hex("93 01 02 03"), "[1,2,3]", "[1,2,3]"},
    {from_hex("81 A1 61 CB 3F F8 00 00 00 00 00 00"), "{\"a\":}", "{\"a\":1.5}"},
    {from_hex("05"), "5", "5"},
};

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
    const std::vector<std::uint64_t> offsets = offsets_of(payloads);
    std::string out;
    for (const std::size_t i : indices) {
        const std::string index = std::to_string(i), offset = std::to_string(offsets[i]),
                          length = std::to_string(six[i].payload.size());
        if (mode == "-J" && placed) {
            out += "{\"index\":" + index + ",\"offset\":" + offset + ",\"length\":" + length +
                   ",\"value\":" + six[i].json + "}\n";
            continue;
        }
        if (placed) out += index + '\t' + offset + '\t' + length + '\t';
        out += mode == "-J" ? six[i].json : mode == "-j" ? six[i].json_like : hex(six[i].payload);
        out += '\n';
    }
    return out;
}

struct Select_case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::size_t> indices;  // the records printed, in order
    std::string mode;                  // "", "-j" or "-J"
    bool placed;                       // --offsets
};

void PrintTo(const Select_case& c, std::ostream* os) {
    *os << c.name;
}

class Select : public test::Temp_dir_test, public ::testing::WithParamInterface<Select_case> {
protected:
    test::Run_result dump(const std::string& file, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"recdump", file};
        all.insert(all.end(), args.begin(), args.end());
        return test::run(binary, all);
    }
};

TEST_P(Select, PlainAndGzipGiveTheSelectedRecords) {
    const Select_case& c = GetParam();
    std::vector<std::string> args = c.args;
    if (!c.mode.empty()) args.push_back(c.mode);
    if (c.placed) args.push_back("--offsets");
    test::write_file(path("six.rec"), six_bytes());
    test::write_through(path("six.rec.gz"), six_bytes());
    for (const char* name : {"six.rec", "six.rec.gz"}) {
        const auto result = dump(path(name), args);
        EXPECT_EQ(result.out, expected_lines(c.indices, c.mode, c.placed)) << name;
        EXPECT_EQ(result.err, "") << name;
        EXPECT_EQ(result.status, 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recdump, Select,
    ::testing::Values(
        Select_case{"All", {}, {0, 1, 2, 3, 4, 5}, "", false},
        Select_case{"Head", {"-n", "2"}, {0, 1}, "", false},
        Select_case{"HeadZero", {"--head", "0"}, {}, "", false},
        Select_case{"HeadBeyondTheEnd", {"--head=100"}, {0, 1, 2, 3, 4, 5}, "", false},
        Select_case{"Skip", {"--skip", "2"}, {2, 3, 4, 5}, "", false},
        Select_case{"SkipAll", {"--skip", "6"}, {}, "", false},
        Select_case{"SkipBeyondTheEnd", {"--skip", "18446744073709551615"}, {}, "", false},
        Select_case{"SkipThenHead", {"--skip", "1", "-n", "2"}, {1, 2}, "", false},
        Select_case{"HeadThenSkip", {"-n", "2", "--skip", "3"}, {3, 4}, "", false},
        Select_case{"Tail", {"--tail", "2"}, {4, 5}, "", false},
        Select_case{"TailZero", {"--tail", "0"}, {}, "", false},
        Select_case{"TailLongerThanTheFile", {"--tail", "100"}, {0, 1, 2, 3, 4, 5}, "", false},
        Select_case{"TailOfWhatSkipLeaves", {"--skip", "3", "--tail", "5"}, {3, 4, 5}, "", false},
        Select_case{"SkipInsideTheTail", {"--skip", "1", "--tail", "2"}, {4, 5}, "", false},
        Select_case{"Offsets", {}, {0, 1, 2, 3, 4, 5}, "", true},
        Select_case{"OffsetsOfTheTail", {"--tail", "2"}, {4, 5}, "", true},
        Select_case{"OffsetsAfterSkip", {"--skip", "4"}, {4, 5}, "", true},
        Select_case{"JsonLinesSkipThenHead", {"--skip", "1", "-n", "2"}, {1, 2}, "-J", false},
        Select_case{"JsonLinesEnvelope", {"-n", "3"}, {0, 1, 2}, "-J", true},
        Select_case{"JsonLinesEnvelopeOfTheTail", {"--tail", "3"}, {3, 4, 5}, "-J", true},
        Select_case{"JsonLikeWithOffsets", {"--tail", "1"}, {5}, "-j", true},
        Select_case{"JsonLikeHead", {"-n", "1"}, {0}, "-j", false}),
    [](const ::testing::TestParamInfo<Select_case>& info) { return info.param.name; });

// --count prints the number of records selected and nothing else.
TEST_F(Select, CountsTheSelectedRecords) {
    test::write_file(path("six.rec"), six_bytes());
    test::write_through(path("six.rec.gz"), six_bytes());
    test::write_file(path("empty.rec"), Bytes{});
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-c"}, "6\n"},
        {{"--count", "-n", "4"}, "4\n"},
        {{"-c", "-n", "0"}, "0\n"},
        {{"-c", "--skip", "2"}, "4\n"},
        {{"-c", "--skip", "9"}, "0\n"},
        {{"-c", "--tail", "3"}, "3\n"},
        {{"-c", "--tail", "10"}, "6\n"},
        {{"-c", "--skip", "4", "--tail", "3"}, "2\n"},
    };
    for (const auto& [args, out] : cases) {
        for (const char* name : {"six.rec", "six.rec.gz"}) {
            const auto result = dump(path(name), args);
            EXPECT_EQ(result.out, out) << name << " " << args.back();
            EXPECT_EQ(result.err, "") << name;
            EXPECT_EQ(result.status, 0) << name;
        }
    }
    EXPECT_EQ(dump(path("empty.rec"), {"-c"}).out, "0\n");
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
        const auto result = dump(path(name), {"--offsets", "--skip", "1"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::string expected;
        for (std::size_t i = 1; i < payloads.size(); ++i)
            expected += std::to_string(i) + '\t' + std::to_string(offsets[i]) + '\t' +
                        std::to_string(payloads[i].size()) + '\t' + hex(payloads[i]) + '\n';
        EXPECT_TRUE(result.out == expected) << name;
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
        "requested. Read 2B out of 9B requested] (record 6 at offset 54)\n";
    struct Damage_case {
        std::vector<std::string> args;
        std::string out;
        bool reported;
    };
    const std::vector<Damage_case> cases = {
        {{"-c"}, "6\n", true},
        {{"-c", "--tail", "2"}, "2\n", true},
        {{"--tail", "2"}, expected_lines({4, 5}, "", false), true},
        {{"--tail", "2", "-J", "--offsets"}, expected_lines({4, 5}, "-J", true), true},
        {{"--skip", "4"}, expected_lines({4, 5}, "", false), true},
        {{"--skip", "8"}, "", true},
        {{"-c", "--skip", "8"}, "0\n", true},
        {{"-n", "6"}, expected_lines({0, 1, 2, 3, 4, 5}, "", false), false},
        {{"-c", "-n", "6"}, "6\n", false},
        {{"-n", "7"}, expected_lines({0, 1, 2, 3, 4, 5}, "", false), true},
    };
    for (const Damage_case& c : cases) {
        const auto result = dump(path("cut.rec"), c.args);
        EXPECT_EQ(result.out, c.out) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(result.err, c.reported ? message : "") << c.args[0] << " " << c.args.back();
        EXPECT_EQ(result.status, c.reported ? 2 : 0) << c.args[0] << " " << c.args.back();
    }
    const auto stats = dump(path("cut.rec"), {"--stats", "-J"});
    EXPECT_EQ(stats.out.compare(0, 14, "{\"records\":6,\""), 0) << stats.out;
    EXPECT_EQ(stats.err, message);
    EXPECT_EQ(stats.status, 2);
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
    const auto full = dump(path("cut.gz"), {});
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
    const auto count = dump(path("cut.gz"), {"-c"});
    EXPECT_EQ(count.out, std::to_string(lines.size()) + "\n");
    const auto tail = dump(path("cut.gz"), {"--tail", "3"});
    EXPECT_EQ(tail.out, join(lines.size() - 3));
    const auto skip = dump(path("cut.gz"), {"--skip", "10"});
    EXPECT_TRUE(skip.out == join(10));
    for (const auto* result : {&count, &tail, &skip}) {
        EXPECT_EQ(result->err, full.err);
        EXPECT_EQ(result->status, 2);
    }
}

// Combinations that make no sense, and counts that are not whole numbers,
// are usage errors: one line, status 1, the file never opened.
TEST_F(Select, CombinationsThatMakeNoSenseAreUsageErrors) {
    const std::string missing = path("missing.rec");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-c", "--stats"}, "recdump: -c (--count) and --stats exclude each other\n"},
        {{"--stats", "--count"}, "recdump: -c (--count) and --stats exclude each other\n"},
        {{"-c", "-j"}, "recdump: -c (--count) and -j (--json) exclude each other\n"},
        {{"-c", "-J"}, "recdump: -c (--count) and -J (--jsonl) exclude each other\n"},
        {{"-c", "--offsets"}, "recdump: -c (--count) and --offsets exclude each other\n"},
        {{"--stats", "-j"}, "recdump: --stats and -j (--json) exclude each other\n"},
        {{"--offsets", "--stats"}, "recdump: --stats and --offsets exclude each other\n"},
        {{"-n", "1", "--tail", "1"}, "recdump: -n (--head) and --tail exclude each other\n"},
        {{"-n", "x"}, "Invalid record count [x] for -n (--head), a whole number is expected\n"},
        {{"--skip", "-1"}, "Invalid record count [-1] for --skip, a whole number is expected\n"},
        {{"--tail", ""}, "Invalid record count [] for --tail, a whole number is expected\n"},
        {{"--tail", "18446744073709551616"},
         "Invalid record count [18446744073709551616] for --tail, a whole number is "
         "expected\n"},
        {{"--skip"},
         "recdump: option '--skip' requires an argument\nUnrecognized option\n"
         "Try 'recdump --help'.\n"},
        {{"--offsets=1"},
         "recdump: option '--offsets' doesn't allow an argument\nUnrecognized option\n"
         "Try 'recdump --help'.\n"},
    };
    for (const auto& [args, err] : cases) {
        std::vector<std::string> all = {"recdump", missing};
        all.insert(all.end(), args.begin(), args.end());
        const auto result = test::run(binary, all);
        EXPECT_EQ(result.out, "") << args[0];
        EXPECT_EQ(result.err, err) << args[0];
        EXPECT_EQ(result.status, 1) << args[0];
    }
}

// Eight records checked by hand: sizes 4 8 1 4 12 1 1 3 (34 bytes; nearest
// rank median 3, 99th percentile 12), four maps, one invalid payload, a key
// that is not a string.
Bytes summary_bytes() {
    std::vector<Bytes> payloads;
    for (const auto& one : six) payloads.push_back(one.payload);
    payloads.push_back(from_hex("C1"));
    payloads.push_back(from_hex("81 01 C0"));
    return test::records(payloads);
}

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
    const auto result = test::run(
        "/usr/bin/python3",
        {"python3", "-c",
         "import json, sys\nd = json.load(sys.stdin)\nassert " + check + ", d\nprint('ok')"},
        options);
    EXPECT_EQ(result.out, "ok\n") << result.err << json.substr(0, 300);
}

TEST_F(Select, StatsOfAHandCheckedFile) {
    test::write_file(path("eight.rec"), summary_bytes());
    test::write_through(path("eight.rec.gz"), summary_bytes());
    for (const char* name : {"eight.rec", "eight.rec.gz"}) {
        const auto text = dump(path(name), {"--stats"});
        EXPECT_EQ(text.out, summary_text) << name;
        EXPECT_EQ(text.status, 0);
        const auto json = dump(path(name), {"--stats", "-J"});
        EXPECT_EQ(json.out, summary_json) << name;
        EXPECT_EQ(json.status, 0);
        expect_python_accepts(json.out, "d['records'] == 8 and d['keys'][0]['key'] == 'a'");
    }
    // The selection applies: the last two records are the invalid one and the map.
    const auto tail = dump(path("eight.rec"), {"--stats", "-J", "--tail", "2"});
    expect_python_accepts(tail.out, "d['records'] == 2 and d['types'] == {'map': 1, 'invalid': 1}");
    const auto head = dump(path("eight.rec"), {"--stats", "-J", "-n", "1", "--skip", "2"});
    expect_python_accepts(head.out, "d['records'] == 1 and d['types'] == {'bool': 1}");
}

TEST_F(Select, StatsOfAnEmptyFile) {
    test::write_file(path("empty.rec"), Bytes{});
    EXPECT_EQ(dump(path("empty.rec"), {"--stats"}).out, "records        0\npayload bytes  0\n");
    const auto json = dump(path("empty.rec"), {"--stats", "-J"});
    expect_python_accepts(json.out, "d['records'] == 0 and d['size']['median'] is None");
}

// Above 64 KiB the percentiles are rounded down by less than 1/256 (marked
// "~" in the text); the key table stops at its cap and counts the rest.
TEST_F(Select, StatsStayBounded) {
    test::write_file(path("large.rec"),
                     test::records({Bytes(100000, 0xC0), Bytes(100001, 0xC0), Bytes(5, 0xC0)}));
    const auto text = dump(path("large.rec"), {"--stats"});
    EXPECT_NE(text.out.find("min 5, median ~99840, 99th percentile ~99840, max 100001"),
              std::string::npos)
        << text.out;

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
    const auto json = dump(path("keys.rec"), {"--stats", "-J"});
    expect_python_accepts(
        json.out,
        "len(d['keys']) == 1024 and d['other_keys'] == 77 and "
        "d['keys'][0] == {'key': 'k0', 'count': 2, 'types': {'bool': 1, 'nil': 1}}");
}

}  // namespace

namespace {

// Standard output goes to `path` while it lives.
class Stdout_to_file {
public:
    explicit Stdout_to_file(const std::string& path) : saved(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~Stdout_to_file() {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }

private:
    int saved;
};

// Runs over several files as one sequence, as the program will: the
// selection counts across them, places stay within each file, and the JSON
// envelope names the file when asked.
std::string run_over(const std::vector<std::string>& paths, const Dump_options& options) {
    const std::string out = paths.front() + ".out";
    {
        const Stdout_to_file redirect(out);
        Dump_run run(options, nullptr);
        for (const std::string& path : paths) {
            if (!run.wants_more()) break;
            IO::File file(path, IO::read);
            run.read(file, path.substr(path.rfind('/') + 1));
        }
        run.finish();
    }
    return test::read_file(out);
}

class Several_files : public test::Temp_dir_test {};

TEST_F(Several_files, SelectAcrossThemAndNameThemInTheEnvelope) {
    test::write_file(path("a.rec"), test::records({from_hex("01"), from_hex("02")}));
    test::write_file(path("q\"t.rec"), test::records({from_hex("03"), from_hex("04")}));
    const std::vector<std::string> both = {path("a.rec"), path("q\"t.rec")};
    Dump_options options;
    options.format = Line_format::jsonl;
    options.with_place = true;
    options.name_files = true;
    options.selection.skip = 1;
    options.selection.head = 2;
    EXPECT_EQ(run_over(both, options),
              "{\"file\":\"a.rec\",\"index\":1,\"offset\":5,\"length\":1,\"value\":2}\n"
              "{\"file\":\"q\\\"t.rec\",\"index\":0,\"offset\":0,\"length\":1,\"value\":3}\n");
    options.selection = Selection{};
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

test::Run_result dump_paths(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(binary, argv);
}

// Through the program: files are read in order whatever their formats, and
// the first failure ends the run after the lines before it.
TEST_F(Several_files, ReadInOrderUntilTheFirstFailure) {
    test::write_file(path("a.rec"), test::records({from_hex("01"), from_hex("02")}));
    test::write_file(path("b.gz"), test::gzip(test::records({from_hex("03")})));
    test::write_file(path("c.rec"), test::records({from_hex("04")}));
    Bytes cut = test::records({from_hex("05"), from_hex("0607")});
    cut.pop_back();
    test::write_file(path("cut.rec"), cut);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err;  // a part of the one line on standard error
    } cases[] = {
        {"order", {path("c.rec"), path("a.rec"), path("b.gz")}, "04\n01\n02\n03\n", 0, ""},
        {"same file twice", {path("c.rec"), path("c.rec")}, "04\n04\n", 0, ""},
        {"failure in the middle",
         {path("a.rec"), path("cut.rec"), path("c.rec")},
         "01\n02\n05\n",
         2,
         "in [" + path("cut.rec") + "]"},
        {"missing last",
         {path("a.rec"), path("b.gz"), path("missing.rec")},
         "",
         2,
         "Cannot open [" + path("missing.rec") + "] in read mode"},
        {"missing compressed in the middle",
         {path("a.rec"), path("missing.zst"), path("c.rec")},
         "",
         2,
         "[" + path("missing.zst") + "]"},
        {"-n stops before the later files",
         {"-n", "3", path("a.rec"), path("b.gz"), path("cut.rec")},
         "01\n02\n03\n",
         0,
         ""},
        {"count across them", {"-c", path("a.rec"), path("b.gz"), path("c.rec")}, "4\n", 0, ""},
        {"count before a failure", {"-c", path("a.rec"), path("cut.rec")}, "3\n", 2, "cut.rec"},
        {"envelope names each file",
         {"--offsets", "-J", "--skip", "1", path("a.rec"), path("c.rec")},
         "{\"file\":\"" + path("a.rec") +
             "\",\"index\":1,\"offset\":5,\"length\":1,\"value\":2}\n" + "{\"file\":\"" +
             path("c.rec") + "\",\"index\":0,\"offset\":0,\"length\":1,\"value\":4}\n",
         0,
         ""},
        {"envelope of one file names none",
         {"--offsets", "-J", path("c.rec")},
         "{\"index\":0,\"offset\":0,\"length\":1,\"value\":4}\n",
         0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = dump_paths(c.args);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 0) {
            EXPECT_EQ(result.err, "");
            continue;
        }
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
}

// Paths are checked before any output, but opened one at a time: a run over
// more files than the descriptor limit allows still reads them all, and one
// that cannot be opened still fails before the first line.
TEST_F(Several_files, MoreFilesThanOpenDescriptorsAreReadOneAtATime) {
    std::vector<std::string> args{binary, "-c"};
    for (int i = 0; i < 40; ++i) {
        const std::string name = path("f" + std::to_string(i) + (i % 2 == 0 ? ".rec" : ".gz"));
        const Bytes data = test::records({from_hex("01"), from_hex("02")});
        test::write_file(name, i % 2 == 0 ? data : test::gzip(data));
        args.push_back(name);
    }
    test::Run_options options;
    options.open_files_limit = 16;
    const auto all = test::run(binary, args, options);
    EXPECT_EQ(all.out, "80\n");
    EXPECT_EQ(all.status, 0) << all.err;

    args[1] = "-J";
    args.push_back(path("missing.rec"));
    const auto missing = test::run(binary, args, options);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("Cannot open [" + path("missing.rec") + "]"), std::string::npos)
        << missing.err;
}

}  // namespace
