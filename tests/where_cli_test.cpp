// --where and --select end to end: the records a condition selects agree
// with jq's select() over the -J lines of a corpus of every MessagePack type;
// conditions outside the language are usage errors naming their column; the
// other selections count matches; --select keeps the paths asked for.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "cli_cases.h"
#include "support.h"

namespace {

using test::Bytes;
using test::Cli_case;
using test::from_hex;

const std::string binary = RECDUMP_BINARY;
const std::string recpack = RECPACK_BINARY;

// MessagePack values written with msgpack-c's packer.
class Packer {
public:
    Packer() {
        msgpack_sbuffer_init(&buffer);
        msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
    }
    ~Packer() { msgpack_sbuffer_destroy(&buffer); }
    Packer& map(std::uint32_t n) { return done(msgpack_pack_map(&packer, n)); }
    Packer& array(std::uint32_t n) { return done(msgpack_pack_array(&packer, n)); }
    Packer& str(const std::string& s) {
        msgpack_pack_str(&packer, s.size());
        return done(msgpack_pack_str_body(&packer, s.data(), s.size()));
    }
    Packer& bin(const std::string& s) {
        msgpack_pack_bin(&packer, s.size());
        return done(msgpack_pack_bin_body(&packer, s.data(), s.size()));
    }
    Packer& ext(std::int8_t type, const std::string& s) {
        msgpack_pack_ext(&packer, s.size(), type);
        return done(msgpack_pack_ext_body(&packer, s.data(), s.size()));
    }
    Packer& u(std::uint64_t v) { return done(msgpack_pack_uint64(&packer, v)); }
    Packer& i(std::int64_t v) { return done(msgpack_pack_int64(&packer, v)); }
    Packer& f32(float v) { return done(msgpack_pack_float(&packer, v)); }
    Packer& f64(double v) { return done(msgpack_pack_double(&packer, v)); }
    Packer& nil() { return done(msgpack_pack_nil(&packer)); }
    Packer& boolean(bool v) {
        return done(v ? msgpack_pack_true(&packer) : msgpack_pack_false(&packer));
    }
    Bytes bytes() const { return Bytes(buffer.data, buffer.data + buffer.size); }

private:
    Packer& done(int) { return *this; }
    msgpack_sbuffer buffer;
    msgpack_packer packer;
};

// Events with the keys the conditions ask about in every type, missing and
// repeated, and values of every other shape around them.
std::vector<Bytes> corpus() {
    std::vector<Bytes> values;
    const auto level_event = [&](const std::function<void(Packer&)>& level,
                                 const std::function<void(Packer&)>& status) {
        Packer p;
        p.map(4).str("level");
        level(p);
        p.str("status");
        status(p);
        p.str("host").str("db-1").str("user").map(2).str("id").u(7).str("name").str("ann");
        values.push_back(p.bytes());
    };
    const std::vector<std::function<void(Packer&)>> levels = {
        [](Packer& p) { p.str("error"); },
        [](Packer& p) { p.str("info"); },
        [](Packer& p) { p.str("Error"); },
        [](Packer& p) { p.str(""); },
        [](Packer& p) { p.str("erreur \xC3\xA9t\xC3\xA9 \xE2\x9C\x93"); },
        [](Packer& p) { p.str("err\xFFor"); },  // -J replaces the invalid byte
        [](Packer& p) { p.str(std::string("er\0ror", 6)); },
        [](Packer& p) { p.bin("error"); },
        [](Packer& p) { p.ext(5, "ab"); },
        [](Packer& p) { p.ext(-1, std::string("\x00\x00\x00\x01", 4)); },  // a timestamp
        [](Packer& p) { p.nil(); },
        [](Packer& p) { p.boolean(true); },
        [](Packer& p) { p.u(3); },
        [](Packer& p) { p.array(1).str("error"); },
        [](Packer& p) { p.map(1).str("error").u(1); },
    };
    const std::vector<std::function<void(Packer&)>> statuses = {
        [](Packer& p) { p.u(500); },
        [](Packer& p) { p.u(200); },
        [](Packer& p) { p.i(-1); },
        [](Packer& p) { p.f64(500.0); },
        [](Packer& p) { p.f64(499.5); },
        [](Packer& p) { p.f32(0.1f); },
        [](Packer& p) { p.f64(0.1); },
        [](Packer& p) { p.u(18446744073709551615u); },
        [](Packer& p) { p.i(-9223372036854775807 - 1); },
        [](Packer& p) { p.f64(std::nan("")); },  // -J's null
        [](Packer& p) { p.str("500"); },
        [](Packer& p) { p.nil(); },
        [](Packer& p) { p.boolean(false); },
        [](Packer& p) { p.array(2).u(5).u(0); },
        [](Packer& p) { p.map(0); },
    };
    for (std::size_t k = 0; k < levels.size(); ++k)
        level_event(levels[k], statuses[k % statuses.size()]);
    for (std::size_t k = 0; k < statuses.size(); ++k)
        level_event(levels[(k * 7 + 3) % levels.size()], statuses[k]);
    // Keys missing, repeated (the last one stands), and no str.
    values.push_back(Packer().map(1).str("host").str("web-2").bytes());
    values.push_back(Packer().map(2).str("level").str("info").str("level").str("error").bytes());
    values.push_back(Packer().map(2).str("level").str("error").str("level").str("info").bytes());
    values.push_back(Packer().map(2).u(1).str("one").boolean(true).u(2).bytes());
    values.push_back(Packer().map(1).str("user").str("not a map").bytes());
    values.push_back(Packer().map(1).str("user").array(2).u(1).u(2).bytes());
    values.push_back(Packer().map(1).str("tags").array(3).str("a").str("b").str("c").bytes());
    values.push_back(Packer().map(1).str("tags").array(0).bytes());
    values.push_back(Packer()
                         .map(2)
                         .str("a")
                         .map(2)
                         .str("y")
                         .u(1)
                         .str("x")
                         .u(2)
                         .str("b")
                         .map(2)
                         .str("x")
                         .u(2)
                         .str("y")
                         .u(1)
                         .bytes());
    values.push_back(
        Packer().map(2).str("a").array(2).u(1).str("z").str("b").array(2).u(1).u(9).bytes());
    values.push_back(Packer().map(2).str("a").f64(1.0).str("b").u(1).bytes());
    values.push_back(Packer().map(0).bytes());
    // Every other shape at the top.
    values.push_back(Packer().nil().bytes());
    values.push_back(Packer().boolean(true).bytes());
    values.push_back(Packer().boolean(false).bytes());
    values.push_back(Packer().u(0).bytes());
    values.push_back(Packer().i(-42).bytes());
    values.push_back(Packer().f64(2.5).bytes());
    values.push_back(Packer().str("error: disk full").bytes());
    values.push_back(Packer().str("").bytes());
    values.push_back(Packer().bin("\x01\x02").bytes());
    values.push_back(Packer().array(0).bytes());
    values.push_back(Packer().array(3).str("error").u(2).nil().bytes());
    return values;
}

// Conditions over the corpus, each decided on every value.
const char* const conditions[] = {
    ".level == \"error\"",
    ".level != \"error\"",
    ".level",
    ".level | not",
    ".level < \"f\"",
    ".level >= \"e\" and .level < \"f\"",
    ".level == \"err\\ufffdor\"",
    ".level == \"base64:ZXJyb3I=\"",
    ".level == \"1970-01-01T00:00:01Z\"",
    ".level | startswith(\"err\")",
    ".level | endswith(\"or\")",
    ".level | contains(\"rr\")",
    ".level | test(\"^[Ee]rr\")",
    ".level | test(\"\\u00e9t\\u00e9\")",
    ".level | length > 4",
    ".level | type == \"string\"",
    "(.level | type) == \"object\" or (.level | type) == \"array\"",
    ".level > null",
    ".level < true",
    ".level > .user",
    ".level == .missing",
    ".status == 500",
    ".status == 500.0",
    ".status > 499",
    ".status >= 499.5",
    ".status < 0",
    ".status == 0.1",
    ".status > 1e300",
    ".status | length",
    ".status | type == \"number\" and . > 100",
    ".status == null",
    ".status > \"4\"",
    ".host | startswith(\"db-\")",
    ".host | startswith(\"db-\") and .status >= 500 and .status < 600",
    ".user.id == 7",
    ".user.name | test(\"a.n\")",
    ".user[0] == 1",
    ".user | has(\"id\")",
    ".user | has(1)",
    "has(\"level\")",
    "has(\"1\")",
    ".\"1\" == \"one\"",
    ".[\"true\"] == 2",
    ".tags[0] == \"a\"",
    ".tags[-1] == \"c\"",
    ".tags | length == 0",
    ".a == .b",
    ".a < .b",
    ".[0] == \"error\"",
    ".[5] == null",
    "length == 0",
    "type == \"boolean\"",
    "type == \"null\" or type == \"number\"",
    ". == null",
    ". > 0 and . < 3",
    "startswith(\"error\")",
    "contains(\"disk\")",
    "test(\"full$\")",
    "true",
    "null",
    "(.level == \"error\" or .level == \"info\") and (.status | not | not)",
    ".level == \"error\" | not",
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Where : public test::Temp_dir_test {};

// jq decides every condition on every value in one run (an error counting
// as not selected, as select() prints nothing for it); recdump's lines for
// each condition must be the -J lines of those values.
TEST_F(Where, SelectsWhatJqSelects) {
    if (std::system("jq --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no jq";
    const std::vector<Bytes> values = corpus();
    const std::string file = path("corpus.rec");
    test::write_file(file, test::records(values));
    const test::Run_result all = test::run_tool(binary, {"-J", file});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::vector<std::string> json = lines_of(all.out);
    ASSERT_EQ(json.size(), values.size());

    std::string program = "[";
    for (const char* condition : conditions) {
        if (program.size() > 1) program += ',';
        program += "(try (if (" + std::string(condition) + ") then 1 else 0 end) catch 0)";
    }
    program += "] | map(tostring) | join(\"\")";
    test::Run_options feed;
    feed.stdin_data = all.out;
    feed.has_stdin = true;
    const test::Run_result decided = test::run("/usr/bin/env", {"env", "jq", "-r", program}, feed);
    ASSERT_EQ(decided.status, 0) << decided.err;
    const std::vector<std::string> rows = lines_of(decided.out);
    ASSERT_EQ(rows.size(), values.size());

    for (std::size_t c = 0; c < std::size(conditions); ++c) {
        std::string expected;
        for (std::size_t v = 0; v < values.size(); ++v)
            if (rows[v][c] == '1') expected += json[v] + '\n';
        const test::Run_result run = test::run_tool(binary, {"-J", "--where", conditions[c], file});
        EXPECT_EQ(run.status, 0) << conditions[c] << ": " << run.err;
        EXPECT_EQ(run.out, expected) << conditions[c];
    }
}

TEST_F(Where, ConditionsOutsideTheLanguageNameTheirColumn) {
    const std::string file = path("one.rec");
    test::write_file(file, test::records({from_hex("C0")}));
    const std::pair<std::string, std::string> cases[] = {
        {".a | splits(\"x\")", "unknown function 'splits' at column 6"},
        {".level == \"error\" and foo", "unknown function 'foo' at column 23"},
        {"", "unexpected end at column 1"},
        {".a ==", "unexpected end at column 6"},
        {".a == 1 == 2", "unexpected '==' at column 9"},
        {".a + 1", "unsupported operator '+' at column 4"},
        {".a // 1", "unsupported operator '//' at column 4"},
        {".a, .b", "unsupported operator ',' at column 3"},
        {".a[]", "unsupported iteration '[]' at column 3"},
        {".a[.b]", "an index that is not a literal at column 4"},
        {".a[1.5]", "an index that is not a whole number at column 4"},
        {"..", "unsupported operator '..' at column 1"},
        {"$x", "unsupported operator '$' at column 1"},
        {"{a: 1}", "unsupported operator '{' at column 1"},
        {"if .a then 1 else 2 end", "unsupported keyword 'if' at column 1"},
        {".a == \"x", "unterminated string at column 7"},
        {".a == \"\\(1)\"", "unsupported string interpolation at column 8"},
        {".a == \"\\q\"", "invalid escape at column 8"},
        {"(.a == 1", "unexpected end at column 9"},
        {".a == 1)", "unexpected ')' at column 8"},
        {"length(1)", "'length' takes no argument at column 7"},
        {"has", "'has' takes one argument at column 1"},
        {"startswith(.a)", "'startswith' takes a string literal at column 12"},
        {"has(true)", "'has' takes a string or integer literal at column 5"},
        {"test(\"a\"; \"x\")", "'test' takes one argument at column 9"},
        {"test(\"(\")", "invalid regular expression (missing ): () at column 6"},
        {".a.[0]", "unexpected '.' at column 3"},
        {"\xC3\xA9t\xC3\xA9 == 1", "unexpected '\xC3\xA9' at column 1"},
        {".\"\xC3\xA9\" == 1 and é", "unexpected '\xC3\xA9' at column 15"},
        {".a and", "unexpected end at column 7"},
        {"or .a", "unexpected 'or' at column 1"},
        // Parsing and evaluating recurse, so nesting has a bound.
        {std::string(300, '(') + "true" + std::string(300, ')'),
         "nesting deeper than 256 at column 257"},
        {[] {
             std::string keys;
             for (int i = 0; i < 300; ++i) keys += ".a";
             return keys;
         }(),
         "nesting deeper than 256 at column 513"},
    };
    for (const auto& [condition, message] : cases) {
        const test::Run_result run = test::run_tool(binary, {"--where", condition, file});
        EXPECT_EQ(run.status, 1) << condition;
        EXPECT_EQ(run.out, "") << condition;
        EXPECT_EQ(run.err, "recdump: --where: " + message + "\n") << condition;
    }
    const std::pair<const char*, const char*> paths[] = {
        {".a,", "a path beginning with '.' is expected at column 4"},
        {"a", "a path beginning with '.' is expected at column 1"},
        {".a | .b", "unexpected '|' at column 4"},
        {".a == 1", "unexpected '==' at column 4"},
    };
    for (const auto& [list, message] : paths) {
        const test::Run_result run = test::run_tool(binary, {"--select", list, file});
        EXPECT_EQ(run.status, 1) << list;
        EXPECT_EQ(run.err, std::string("recdump: --select: ") + message + "\n") << list;
    }
}

// Ten records; those with an even .n match .n % 2 == 0, spelled here as a
// list of the values that match.
std::vector<Bytes> numbered() {
    std::vector<Bytes> values;
    for (unsigned n = 0; n < 10; ++n)
        values.push_back(Packer().map(2).str("n").u(n).str("even").boolean(n % 2 == 0).bytes());
    return values;
}

std::string json_of(unsigned n) {
    return "{\"n\":" + std::to_string(n) + ",\"even\":" + (n % 2 == 0 ? "true" : "false") + "}";
}

class Where_selection : public test::Cli_test {};

TEST_P(Where_selection, CountsTheMatches) {
    expect_param(binary);
}

std::vector<Cli_case> selection_cases() {
    const Bytes file = test::records(numbered());
    const auto lines = [](std::initializer_list<unsigned> ns) {
        std::string out;
        for (const unsigned n : ns) out += json_of(n) + '\n';
        return out;
    };
    const std::vector<std::string> where = {"--where", ".even"};
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), where.begin(), where.end());
        args.push_back("FILE");
        return args;
    };
    // The offsets of records 2, 4, ..: 12 bytes each (4 of length, 8 of map).
    const auto placed = [](unsigned n) {
        return "{\"index\":" + std::to_string(n) + ",\"offset\":" + std::to_string(n * 14) +
               ",\"length\":10,\"value\":" + json_of(n) + "}\n";
    };
    return {
        {"Lines", with({"-J"}), file, lines({0, 2, 4, 6, 8}), "", 0},
        {"Head", with({"-J", "-n", "2"}), file, lines({0, 2}), "", 0},
        {"Skip", with({"-J", "--skip", "3"}), file, lines({6, 8}), "", 0},
        {"Tail", with({"-J", "--tail", "2"}), file, lines({6, 8}), "", 0},
        {"SkipTail", with({"-J", "--skip", "1", "--tail", "3"}), file, lines({4, 6, 8}), "", 0},
        {"Count", with({"-c"}), file, "5\n", "", 0},
        {"CountSkipHead", with({"-c", "--skip", "1", "-n", "3"}), file, "3\n", "", 0},
        {"CountTail", with({"-c", "--tail", "2"}), file, "2\n", "", 0},
        {"Offsets", with({"-J", "--offsets", "-n", "2"}), file, placed(0) + placed(2), "", 0},
        {"OffsetsHex", with({"--offsets", "--skip", "4"}), file,
         "8\t112\t10\t82A16E08A46576656EC3\n", "", 0},
        {"Hex", {"--where", ".n == 3", "FILE"}, file, "82A16E03A46576656EC2\n", "", 0},
        {"JsonLike", {"-j", "--where", ".n == 3", "FILE"}, file, "{\"n\":3,\"e\":false}\n", "", 0},
        {"NoMatch", {"-J", "--where", ".n > 9", "FILE"}, file, "", "", 0},
        {"Stats",
         {"--stats", "-J", "--where", ".n >= 8", "FILE"},
         file,
         std::nullopt,
         "",
         0,
         std::nullopt,
         [](const test::Run_result& r) {
             EXPECT_NE(r.out.find("\"records\":2,"), std::string::npos) << r.out;
         }},
        {"SelectJson",
         {"-J", "--where", ".n < 2", "--select", ".n, .missing,.n.x", "FILE"},
         file,
         "{\".n\":0,\".missing\":null,\".n.x\":null}\n{\".n\":1,\".missing\":null,\".n.x\":null}\n",
         "",
         0},
        {"SelectHex",
         {"--where", ".n == 1", "--select", ".even", "FILE"},
         file,
         "81A52E6576656EC2\n",
         "",
         0},
        {"SelectTail",
         {"-J", "--tail", "1", "--select", ".even,.", "FILE"},
         file,
         "{\".even\":false,\".\":" + json_of(9) + "}\n",
         "",
         0},
        {"SelectCountExclude",
         {"-c", "--select", ".n", "FILE"},
         file,
         "",
         "recdump: -c (--count) and --select exclude each other\n",
         1},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, Where_selection, ::testing::ValuesIn(selection_cases()),
                         test::case_name);

TEST_F(Where, SeveralFilesAndCompressedOnesCountAcross) {
    const Bytes file = test::records(numbered());
    test::write_file(path("a.rec"), file);
    test::write_file(path("b.gz"), test::gzip(file));
    const test::Run_result run =
        test::run_tool(binary, {"-c", "--where", ".n >= 7", path("a.rec"), path("b.gz")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "6\n");
    const test::Run_result offsets = test::run_tool(
        binary, {"-J", "--offsets", "--where", ".n == 9", path("a.rec"), path("b.gz")});
    EXPECT_EQ(offsets.out,
              "{\"file\":\"" + path("a.rec") +
                  "\",\"index\":9,\"offset\":126,\"length\":10,\"value\":" + json_of(9) +
                  "}\n{\"file\":\"" + path("b.gz") +
                  "\",\"index\":9,\"offset\":126,\"length\":10,\"value\":" + json_of(9) + "}\n");
}

// Where jq 1.6 reads numbers as doubles, integers compare exactly: the one
// difference by design, so these answers are not jq's.
TEST_F(Where, IntegersCompareExactlyAtEveryWidth) {
    const std::string file = path("wide.rec");
    test::write_file(file, test::records({
                               Packer().map(1).str("n").u(9007199254740993u).bytes(),
                               Packer().map(1).str("n").u(18446744073709551615u).bytes(),
                               Packer().map(1).str("n").i(-9223372036854775807 - 1).bytes(),
                               Packer().map(1).str("n").f64(9007199254740992.0).bytes(),
                           }));
    const std::pair<const char*, const char*> cases[] = {
        {".n == 9007199254740993", "1\n"},
        {".n == 9007199254740992", "1\n"},  // the double alone
        {".n > 9007199254740992", "2\n"},
        {".n == 18446744073709551615", "1\n"},
        {".n < 18446744073709551616", "4\n"},  // a double, 2^64: above them all
        {".n == -9223372036854775808", "1\n"},
        {".n < -9223372036854775807", "1\n"},
        {".n | length == 9223372036854775808", "1\n"},
    };
    for (const auto& [condition, count] : cases) {
        const test::Run_result run = test::run_tool(binary, {"-c", "--where", condition, file});
        EXPECT_EQ(run.status, 0) << condition << ": " << run.err;
        EXPECT_EQ(run.out, count) << condition;
    }
}

// A payload that is not one MessagePack value fails where -J fails, in its
// place, after the lines before it; --salvage passes over it as damage.
TEST_F(Where, PayloadsThatAreNoValueFailInTheirPlace) {
    const Bytes good = Packer().map(1).str("n").u(1).bytes();
    const std::string file = path("bad.rec");
    test::write_file(file, test::records({good, from_hex("C1"), good}));
    const test::Run_result run = test::run_tool(binary, {"-J", "--where", ".n == 1", file});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "{\"n\":1}\n");
    EXPECT_EQ(run.err, "Cannot unpack (record 1 at offset 8)\n");
    const test::Run_result counted = test::run_tool(binary, {"-c", "--where", ".n == 1", file});
    EXPECT_EQ(counted.status, 2);
    EXPECT_EQ(counted.out, "1\n");
    test::write_file(file, test::records({good, from_hex("01 02"), good}));
    const test::Run_result extra = test::run_tool(binary, {"-c", "--where", ".n == 1", file});
    EXPECT_EQ(extra.status, 2);
    EXPECT_EQ(extra.err,
              "[Query::Condition::matches()] - Error: [Input error] - Description: [Payload of "
              "2B holds 1B after its first MessagePack value of 1B] (record 1 at offset 8)\n");
    const test::Run_result salvaged =
        test::run_tool(binary, {"-J", "--salvage", "--where", ".n == 1", file});
    const test::Run_result unfiltered = test::run_tool(binary, {"-J", "--salvage", file});
    EXPECT_EQ(salvaged.status, 2);
    EXPECT_NE(salvaged.out, "");
    EXPECT_EQ(salvaged.out, unfiltered.out);
    EXPECT_EQ(salvaged.err, unfiltered.err);
}

// The hex of --select is a payload recpack takes back.
TEST_F(Where, SelectedHexPacksAgain) {
    const std::string file = path("ten.rec");
    test::write_file(file, test::records(numbered()));
    const test::Run_result hex =
        test::run_tool(binary, {"--select", ".n", "--where", ".even", file});
    ASSERT_EQ(hex.status, 0) << hex.err;
    test::Run_options feed;
    feed.stdin_data = hex.out;
    feed.has_stdin = true;
    const test::Run_result packed = test::run(recpack, {"recpack", path("packed.rec")}, feed);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const test::Run_result back = test::run_tool(binary, {"-J", path("packed.rec")});
    EXPECT_EQ(back.out, "{\".n\":0}\n{\".n\":2}\n{\".n\":4}\n{\".n\":6}\n{\".n\":8}\n");
}

}  // namespace
