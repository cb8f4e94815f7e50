// JSON Lines both ways: MessagePack values and their JSON text, each rule as
// table rows, the text packing back to a value that renders the same, and
// the reader's refusals with their columns.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "msgpack/exception.h"
#include "msgpack/json_line.h"
#include "msgpack/jsonl_reader.h"
#include "msgpack/jsonl_writer.h"
#include "msgpack/unpacker.h"
#include "random_payload.h"
#include "support.h"

namespace {

using test::Bytes;
using test::from_hex;

// The outcome of the walk over the unpacked value, as print_jsonl() had it:
// the line, or the refusal's text.
std::string render_value(const Bytes& payload) {
    try {
        Msgpack::Unpacker holder;
        const msgpack_object& value =
            holder.unpack(payload.data(), static_cast<unsigned>(payload.size()));
        if (holder.get_consumed() != payload.size())
            return "leaves bytes after " + std::to_string(holder.get_consumed());
        Msgpack::Jsonl_writer writer;
        std::string line;
        writer.append(value, line);
        return line;
    } catch (const System::Msgpack::exception& error) {
        return std::string("throws ") + error.what();
    }
}

// The same from the payload's bytes.
std::string render_bytes(Msgpack::Jsonl_writer& writer, const Bytes& payload) {
    std::string line = "kept";
    try {
        const std::size_t used = writer.append(payload.data(), payload.size(), line);
        if (used != payload.size()) {
            if (line != "kept") return "a value that leaves bytes over is rendered";
            return "leaves bytes after " + std::to_string(used);
        }
    } catch (const System::Msgpack::exception& error) {
        if (line != "kept") return "the line is changed by a refusal";
        return std::string("throws ") + error.what();
    }
    return line.substr(4);
}

// The line of a payload that fills it, rendered from its bytes as recdump
// does; the walk over the unpacked value must give the same.
std::string render(const Bytes& payload) {
    Msgpack::Unpacker holder;
    Msgpack::Jsonl_writer writer;
    const std::string expected = render_value(payload);
    EXPECT_EQ(render_bytes(writer, payload), expected);
    std::string line;
    writer.append(holder.unpack(payload.data(), static_cast<unsigned>(payload.size())), line);
    return line;
}

Bytes pack(std::string text) {
    Msgpack::Jsonl_reader reader;
    std::string out;
    reader.pack(text, 1, out);
    return Bytes(out.begin(), out.end());
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

struct Render_case {
    const char* payload;
    std::string line;
};

void PrintTo(const Render_case& c, std::ostream* os) {
    *os << c.payload;
}

class Render : public ::testing::TestWithParam<Render_case> {};

TEST_P(Render, PrintsTheLine) {
    EXPECT_EQ(render(from_hex(GetParam().payload)), GetParam().line);
}

// The line reads back as a value that prints the very same line.
TEST_P(Render, PacksBackToAValueWithTheSameLine) {
    const std::string& line = GetParam().line;
    EXPECT_EQ(render(pack(line)), line);
}

INSTANTIATE_TEST_SUITE_P(
    Scalars, Render,
    ::testing::Values(
        Render_case{"C0", "null"}, Render_case{"C3", "true"}, Render_case{"C2", "false"},
        Render_case{"00", "0"}, Render_case{"7F", "127"}, Render_case{"CC FF", "255"},
        Render_case{"CF FF FF FF FF FF FF FF FF", "18446744073709551615"}, Render_case{"FF", "-1"},
        Render_case{"E0", "-32"}, Render_case{"D1 FF 7F", "-129"},
        Render_case{"D3 80 00 00 00 00 00 00 00", "-9223372036854775808"},
        // Every width prints by value.
        Render_case{"95 D0 05 D1 00 05 D2 00 00 00 05 CD 00 05 CE 00 00 00 05", "[5,5,5,5,5]"}));

INSTANTIATE_TEST_SUITE_P(
    Floats, Render,
    ::testing::Values(
        Render_case{"CB 3F F8 00 00 00 00 00 00", "1.5"},
        Render_case{"CB 3F F0 00 00 00 00 00 00", "1.0"},
        Render_case{"CB 40 28 00 00 00 00 00 00", "12.0"},
        Render_case{"CB 40 59 00 00 00 00 00 00", "100.0"},
        Render_case{"CB 7E 37 E4 3C 88 00 75 9C", "1e+300"},
        Render_case{"CB 3F B9 99 99 99 99 99 9A", "0.1"},
        Render_case{"CB 3F D3 33 33 33 33 33 33", "0.3"},
        Render_case{"CB 3F E5 55 55 55 55 55 55", "0.6666666666666666"},
        Render_case{"CB 41 9D 6F 34 54 7D F3 B6", "123456789.123"},
        // Positional from 1e-4 up to below 1e16, as Python's repr().
        Render_case{"CB 43 41 C3 79 37 E0 80 00", "1e+16"},
        Render_case{"CB 43 0C 6B F5 26 34 00 00", "1000000000000000.0"},
        Render_case{"CB 43 40 00 00 00 00 00 00", "9007199254740992.0"},
        Render_case{"CB 44 4B 1A E4 D6 E2 EF 50", "1e+21"},
        Render_case{"CB 3F 1A 36 E2 EB 1C 43 2D", "0.0001"},
        Render_case{"CB 3E E4 F8 B5 88 E3 68 F1", "1e-05"},
        Render_case{"CB 3E 7A D7 F2 9A BC AF 48", "1e-07"},
        Render_case{"CB 80 00 00 00 00 00 00 00", "-0.0"},
        Render_case{"CB 00 00 00 00 00 00 00 00", "0.0"},
        Render_case{"CB 00 00 00 00 00 00 00 01", "5e-324"},
        Render_case{"CB 00 10 00 00 00 00 00 00", "2.2250738585072014e-308"},
        Render_case{"CB 7F EF FF FF FF FF FF FF", "1.7976931348623157e+308"},
        Render_case{"CB C0 5E 96 7A 0F 90 96 BC", "-122.3512"},
        // float32: the shortest text that reads back to the same float.
        Render_case{"CA 3F 8C CC CD", "1.1"}, Render_case{"CA 3D CC CC CD", "0.1"},
        Render_case{"CA 4B 80 00 00", "16777216.0"}, Render_case{"CA 7F 7F FF FF", "3.4028235e+38"},
        Render_case{"CA 00 00 00 01", "1e-45"},
        // Whole float32 values past 2^24 print their shortest digits, not
        // the exact number; the same for doubles past 2^53.
        Render_case{"CA 4B 7F FF FF", "16777215.0"}, Render_case{"CA 4B 80 00 01", "16777218.0"},
        Render_case{"CA 50 01 4F D4", "8677970000.0"},
        Render_case{"CA 59 9A BC B0", "5444326300000000.0"},
        Render_case{"CB 43 40 00 00 00 00 00 01", "9007199254740994.0"},
        Render_case{"CB 43 41 C3 79 37 E0 7F FF", "9999999999999998.0"},
        Render_case{"CB 43 11 8B 54 F2 2A EB 03", "1234567890123456.8"},
        // JSON has no NaN or infinity.
        Render_case{"93 CB 7F F8 00 00 00 00 00 00 CB 7F F0 00 00 00 00 00 00 CB FF F0 00 00 00 00 "
                    "00 00",
                    "[null,null,null]"},
        Render_case{"92 CA 7F C0 00 00 CA FF 80 00 00", "[null,null]"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, Render,
    ::testing::Values(Render_case{"A0", R"("")"}, Render_case{"A2 61 62", R"("ab")"},
                      Render_case{"A8 22 5C 0A 09 0D 08 0C 2F", R"("\"\\\n\t\r\b\f/")"},
                      Render_case{"A4 00 01 1F 7F", "\"\\u0000\\u0001\\u001f\x7f\""},
                      // Sixteen bytes and more take the wide path; escapes inside it.
                      Render_case{"B4 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 22 67 68 0A",
                                  R"("0123456789abcdef\"gh\n")"},
                      Render_case{"A5 C3 A9 E2 82 AC", "\"\xC3\xA9\xE2\x82\xAC\""},
                      Render_case{"A4 F0 9F 98 80", "\"\xF0\x9F\x98\x80\""},
                      // Bytes that are not UTF-8: one U+FFFD per maximal invalid subsequence.
                      Render_case{"A3 61 C3 62",
                                  "\"a\xEF\xBF\xBD"
                                  "b\""},
                      Render_case{"A2 C0 80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      Render_case{"A3 ED A0 80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      Render_case{"A3 E1 80 41",
                                  "\"\xEF\xBF\xBD"
                                  "A\""},
                      Render_case{"A4 F4 90 80 80",
                                  "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      Render_case{"A3 F0 9F 98", "\"\xEF\xBF\xBD\""},
                      Render_case{"A2 FF FE", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
                      Render_case{"B2 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 80 67",
                                  "\"0123456789abcdef\xEF\xBF\xBD"
                                  "g\""}));

INSTANTIATE_TEST_SUITE_P(BinAndExt, Render,
                         ::testing::Values(Render_case{"C4 00", R"("base64:")"},
                                           Render_case{"C4 01 00", R"("base64:AA==")"},
                                           Render_case{"C4 02 00 01", R"("base64:AAE=")"},
                                           Render_case{"C4 03 FB FF BF", R"("base64:+/+/")"},
                                           Render_case{"D4 05 01", R"("ext:5:base64:AQ==")"},
                                           Render_case{"C7 00 80", R"("ext:-128:base64:")"},
                                           Render_case{"D5 7F 01 02", R"("ext:127:base64:AQI=")"},
                                           Render_case{"D4 00 FF", R"("ext:0:base64:/w==")"}));

INSTANTIATE_TEST_SUITE_P(
    Timestamps, Render,
    ::testing::Values(
        Render_case{"D6 FF 00 00 00 00", R"("1970-01-01T00:00:00Z")"},
        Render_case{"D6 FF FF FF FF FF", R"("2106-02-07T06:28:15Z")"},
        Render_case{"D7 FF 77 35 94 00 6B 22 A5 71", R"("2026-12-16T14:51:29.5Z")"},
        Render_case{"D7 FF EE 6B 27 FF FF FF FF FF", R"("2514-05-30T01:53:03.999999999Z")"},
        Render_case{"C7 0C FF 00 00 00 01 00 00 00 00 00 00 00 00",
                    R"("1970-01-01T00:00:00.000000001Z")"},
        // Before 1970 the seconds count back from a day's start.
        Render_case{"C7 0C FF 00 00 00 00 FF FF FF FF FF FF FF FF", R"("1969-12-31T23:59:59Z")"},
        Render_case{"C7 0C FF 1D CD 65 00 FF FF FF FF FF FF FF FF", R"("1969-12-31T23:59:59.5Z")"},
        Render_case{"C7 0C FF 00 00 00 00 00 00 00 00 38 BB B4 C0", R"("2000-02-29T12:00:00Z")"},
        Render_case{"C7 0C FF 00 00 00 00 FF FF FF FF 7C A3 F2 C0", R"("1900-03-01T12:00:00Z")"},
        Render_case{"C7 0C FF 00 00 00 00 FF FF FF FD 48 5B 5B 40", R"("1600-02-29T12:00:00Z")"},
        Render_case{"C7 0C FF 00 00 00 00 FF FF FF F1 86 8B 84 00", R"("0000-01-01T00:00:00Z")"},
        Render_case{"C7 0C FF 3B 9A C9 FF 00 00 00 3A FF F4 41 7F",
                    R"("9999-12-31T23:59:59.999999999Z")"},
        // Outside the years RFC 3339 writes, or not a valid timestamp: a plain ext.
        Render_case{"C7 0C FF 3B 9A C9 FF FF FF FF F1 86 8B 83 FF",
                    R"("ext:-1:base64:O5rJ//////GGi4P/")"},
        Render_case{"C7 0C FF 00 00 00 00 00 00 00 3A FF F4 41 80",
                    R"("ext:-1:base64:AAAAAAAAADr/9EGA")"},
        Render_case{"C7 0C FF 00 00 00 00 80 00 00 00 00 00 00 00",
                    R"("ext:-1:base64:AAAAAIAAAAAAAAAA")"},
        Render_case{"C7 0C FF 00 00 00 00 7F FF FF FF FF FF FF FF",
                    R"("ext:-1:base64:AAAAAH//////////")"},
        Render_case{"C7 0C FF 3B 9A CA 00 00 00 00 00 00 00 00 00",
                    R"("ext:-1:base64:O5rKAAAAAAAAAAAA")"},
        Render_case{"D7 FF EE 6B 28 00 00 00 00 01", R"("ext:-1:base64:7msoAAAAAAE=")"},
        Render_case{"C7 05 FF 00 00 00 00 00", R"("ext:-1:base64:AAAAAAA=")"}));

INSTANTIATE_TEST_SUITE_P(
    Containers, Render,
    ::testing::Values(
        Render_case{"80", "{}"}, Render_case{"90", "[]"},
        Render_case{"82 A1 61 01 A1 62 92 C3 A1 78", R"({"a":1,"b":[true,"x"]})"},
        Render_case{"82 A9 74 69 6D 65 73 74 61 6D 70 01 A4 74 61 67 73 90",
                    R"({"timestamp":1,"tags":[]})"},
        Render_case{"82 A1 61 01 A1 61 02", R"({"a":1,"a":2})"},
        Render_case{"93 92 92 01 02 91 03 04 81 A1 6B 91 81 A1 7A C0",
                    R"([[[1,2],[3]],4,{"k":[{"z":null}]}])"},
        Render_case{"92 80 90", "[{},[]]"},
        // A key that is not a str is the string of its JSON text.
        Render_case{"85 01 A1 61 C0 02 C3 03 FF 04 CB BF F8 00 00 00 00 00 00 05",
                    R"({"1":"a","null":2,"true":3,"-1":4,"-1.5":5})"},
        Render_case{"81 92 01 02 C0", R"({"[1,2]":null})"},
        Render_case{"81 91 A1 61 01", R"({"[\"a\"]":1})"},
        Render_case{"81 81 A1 61 01 02", R"({"{\"a\":1}":2})"},
        Render_case{"81 C4 01 00 01", R"({"\"base64:AA==\"":1})"},
        Render_case{"81 91 81 91 01 02 03", R"({"[{\"[1]\":2}]":3})"},
        Render_case{"82 80 01 90 02", R"({"{}":1,"[]":2})"},
        // msgpack-c's 32 open containers, as deep as the decoder goes.
        Render_case{"91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 91 "
                    "91 91 91 91 91 90",
                    std::string(32, '[') + std::string(32, ']')}));

struct Pack_case {
    std::string line;
    const char* payload;
};

void PrintTo(const Pack_case& c, std::ostream* os) {
    *os << c.line;
}

class Pack : public ::testing::TestWithParam<Pack_case> {};

TEST_P(Pack, WritesTheValue) {
    EXPECT_EQ(hex(pack(GetParam().line)), hex(from_hex(GetParam().payload)));
}

INSTANTIATE_TEST_SUITE_P(
    Jsonl_reader, Pack,
    ::testing::Values(
        Pack_case{"null", "C0"}, Pack_case{"true", "C3"}, Pack_case{"false", "C2"},
        // Integers take the smallest format: unsigned when not negative.
        Pack_case{"0", "00"}, Pack_case{"-0", "00"}, Pack_case{"127", "7F"},
        Pack_case{"128", "CC 80"}, Pack_case{"255", "CC FF"}, Pack_case{"256", "CD 01 00"},
        Pack_case{"65536", "CE 00 01 00 00"}, Pack_case{"4294967296", "CF 00 00 00 01 00 00 00 00"},
        Pack_case{"18446744073709551615", "CF FF FF FF FF FF FF FF FF"}, Pack_case{"-1", "FF"},
        Pack_case{"-32", "E0"}, Pack_case{"-33", "D0 DF"}, Pack_case{"-129", "D1 FF 7F"},
        Pack_case{"-32769", "D2 FF FF 7F FF"},
        Pack_case{"-2147483649", "D3 FF FF FF FF 7F FF FF FF"},
        Pack_case{"-9223372036854775808", "D3 80 00 00 00 00 00 00 00"},
        // A fraction or an exponent makes a float64, read exactly.
        Pack_case{"1.5", "CB 3F F8 00 00 00 00 00 00"},
        Pack_case{"1e2", "CB 40 59 00 00 00 00 00 00"},
        Pack_case{"1E+2", "CB 40 59 00 00 00 00 00 00"},
        Pack_case{"100.0", "CB 40 59 00 00 00 00 00 00"},
        Pack_case{"0.1", "CB 3F B9 99 99 99 99 99 9A"},
        Pack_case{"2.2250738585072011e-308", "CB 00 0F FF FF FF FF FF FF"},
        Pack_case{"4.9e-324", "CB 00 00 00 00 00 00 00 01"},
        Pack_case{"1e-400", "CB 00 00 00 00 00 00 00 00"},
        Pack_case{"-1e-400", "CB 80 00 00 00 00 00 00 00"},
        Pack_case{"1.7976931348623157e308", "CB 7F EF FF FF FF FF FF FF"},
        // Strings; escapes decoded.
        Pack_case{R"("")", "A0"},
        Pack_case{R"("a\"\\\/\b\f\n\r\t")", "A9 61 22 5C 2F 08 0C 0A 0D 09"},
        Pack_case{R"("\u00e9\u20AC")", "A5 C3 A9 E2 82 AC"},
        Pack_case{R"("\ud83d\ude00")", "A4 F0 9F 98 80"}, Pack_case{R"("\u0000")", "A1 00"},
        Pack_case{"\"\xC3\xA9\"", "A2 C3 A9"},
        // Exactly the writer's bin and ext forms; anything else stays a string.
        Pack_case{R"("base64:")", "C4 00"}, Pack_case{R"("base64:AA==")", "C4 01 00"},
        Pack_case{R"("base64:AAE=")", "C4 02 00 01"},
        Pack_case{R"("base64:+/+/")", "C4 03 FB FF BF"},
        Pack_case{R"("base64:AB==")", "AB 62 61 73 65 36 34 3A 41 42 3D 3D"},
        Pack_case{R"("base64:AA=")", "AA 62 61 73 65 36 34 3A 41 41 3D"},
        Pack_case{R"("base64:AA")", "A9 62 61 73 65 36 34 3A 41 41"},
        Pack_case{R"("base64:A===")", "AB 62 61 73 65 36 34 3A 41 3D 3D 3D"},
        Pack_case{R"("base64:AA=A")", "AB 62 61 73 65 36 34 3A 41 41 3D 41"},
        Pack_case{R"("Base64:AA==")", "AB 42 61 73 65 36 34 3A 41 41 3D 3D"},
        Pack_case{R"("ext:5:base64:AQ==")", "D4 05 01"},
        Pack_case{R"("ext:-128:base64:")", "C7 00 80"},
        Pack_case{R"("ext:-1:base64:AAAAAAA=")", "C7 05 FF 00 00 00 00 00"},
        Pack_case{R"("ext:128:base64:")", "AF 65 78 74 3A 31 32 38 3A 62 61 73 65 36 34 3A"},
        Pack_case{R"("ext:05:base64:")", "AE 65 78 74 3A 30 35 3A 62 61 73 65 36 34 3A"},
        Pack_case{R"("ext:-0:base64:")", "AE 65 78 74 3A 2D 30 3A 62 61 73 65 36 34 3A"},
        Pack_case{R"("ext:+5:base64:")", "AE 65 78 74 3A 2B 35 3A 62 61 73 65 36 34 3A"},
        Pack_case{R"("ext::base64:")", "AC 65 78 74 3A 3A 62 61 73 65 36 34 3A"},
        Pack_case{R"("ext:5:base64:A")", "AE 65 78 74 3A 35 3A 62 61 73 65 36 34 3A 41"},
        Pack_case{R"("ext:5:")", "A6 65 78 74 3A 35 3A"},
        // Timestamps come back as their text.
        Pack_case{R"("1970-01-01T00:00:00Z")",
                  "B4 31 39 37 30 2D 30 31 2D 30 31 54 30 30 3A 30 30 3A 30 30 5A"},
        // Containers with their counts, the smallest headers, keys in order.
        Pack_case{"[]", "90"}, Pack_case{"{}", "80"},
        Pack_case{R"({"a":1,"a":[true,null]})", "82 A1 61 01 A1 61 92 C3 C0"},
        Pack_case{R"({"b":{},"a":[[]]})", "82 A1 62 80 A1 61 91 90"},
        Pack_case{"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]",
                  "9F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"},
        Pack_case{"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]",
                  "DC 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        Pack_case{
            R"([{"a":0,"b":1,"c":2,"d":3,"e":4,"f":5,"g":6,"h":7,"i":8,"j":9,"k":10,"l":11,"m":12,"n":13,"o":14,"p":15},[1]])",
            "92 DE 00 10 A1 61 00 A1 62 01 A1 63 02 A1 64 03 A1 65 04 A1 66 05 A1 67 06 A1 68 "
            "07 A1 69 08 A1 6A 09 A1 6B 0A A1 6C 0B A1 6D 0C A1 6E 0D A1 6F 0E A1 70 0F 91 01"},
        // JSON's whitespace around tokens, a carriage return at the end.
        Pack_case{" [ 1 ,\t2 ] \r", "92 01 02"}));

// A str whose text reads like a form the writer never prints for that kind
// of value (a timestamp's plain ext form, non-canonical base64 or type) is
// printed as itself and packs back as the same str.
class Lookalike : public ::testing::TestWithParam<std::string> {};

Bytes str_payload(const std::string& text) {
    Bytes payload = text.size() < 32 ? Bytes{static_cast<unsigned char>(0xA0 + text.size())}
                                     : Bytes{0xD9, static_cast<unsigned char>(text.size())};
    payload.insert(payload.end(), text.begin(), text.end());
    return payload;
}

TEST_P(Lookalike, StaysAStringBothWays) {
    const Bytes payload = str_payload(GetParam());
    const std::string line = '"' + GetParam() + '"';
    EXPECT_EQ(render(payload), line);
    EXPECT_EQ(hex(pack(line)), hex(payload));
}

INSTANTIATE_TEST_SUITE_P(
    Jsonl_reader, Lookalike,
    ::testing::Values(
        // Valid timestamps of each size, which print as dates.
        "ext:-1:base64:AAAAAA==", "ext:-1:base64://///w==", "ext:-1:base64:dzWUAGsipXE=",
        "ext:-1:base64:7msn//////8=", "ext:-1:base64:AAAAAQAAAAAAAAAA",
        "ext:-1:base64:O5rJ/wAAADr/9EF/", "ext:-1:base64:AAAAAP////GGi4QA",
        // Base64 and types the writer never prints.
        "base64:AB==", "base64:AA=", "ext:-1:base64:AAAAAB==", "ext:-01:base64:AAAAAA==",
        "ext:255:base64:AAAAAA==", "ext:-1:base64:AAAAAA", "Ext:-1:base64:AAAAAA=="));

TEST(Jsonl_reader, LongArraysAndMapsGetWideHeaders) {
    std::string array = "[";
    for (int i = 0; i < 70000; ++i) array += i == 0 ? "0" : ",0";
    array += "]";
    const Bytes packed = pack(array);
    ASSERT_EQ(packed.size(), 5u + 70000u);
    EXPECT_EQ(hex(Bytes(packed.begin(), packed.begin() + 5)), "DD 00 01 11 70");
    EXPECT_EQ(render(packed), array);
}

TEST(Jsonl_reader, ReadsAsDeepAsTheDecoder) {
    const std::string deepest = std::string(32, '[') + std::string(32, ']');
    EXPECT_EQ(render(pack(deepest)), deepest);
}

struct Refusal {
    std::string line;
    unsigned column;
    const char* reason;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.line;
}

class Refuse : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refuse, NamesLineColumnAndReason) {
    const Refusal& c = GetParam();
    Msgpack::Jsonl_reader reader;
    std::string text = c.line;
    std::string out;
    test::expect_throw_text<System::Msgpack::exception>(
        [&] { reader.pack(text, 7, out); },
        "[Msgpack::Jsonl_reader::pack()] - Error: [Input error] - Description: [Line 7, column " +
            std::to_string(c.column) + ": " + c.reason + "]");
    // The reader is whole again for the next line.
    std::string good = "[1]";
    out.clear();
    reader.pack(good, 8, out);
    EXPECT_EQ(hex(Bytes(out.begin(), out.end())), "91 01");
}

INSTANTIATE_TEST_SUITE_P(
    Jsonl_reader, Refuse,
    ::testing::Values(
        Refusal{"", 1, "empty line"}, Refusal{"   ", 4, "no JSON value"},
        Refusal{"[1,2", 5, "expected ',' or ']'"}, Refusal{"[1 2]", 4, "expected ',' or ']'"},
        Refusal{R"({"a":1,})", 8, "expected a string key"},
        Refusal{R"({1:2})", 2, "expected a string key"},
        Refusal{R"({"a" 1})", 6, "expected ':' after a key"},
        Refusal{R"({"a":1 "b":2})", 8, "expected ',' or '}'"},
        Refusal{"[1] x", 5, "text after the JSON value"},
        Refusal{"1 2", 3, "text after the JSON value"}, Refusal{"tru", 4, "invalid value"},
        Refusal{"[1,]", 4, "invalid value"}, Refusal{"NaN", 1, "invalid value"},
        Refusal{"[Infinity]", 2, "invalid value"}, Refusal{"// c", 1, "invalid value"},
        Refusal{"'a'", 1, "invalid value"}, Refusal{"[01]", 3, "expected ',' or ']'"},
        Refusal{"[1.]", 4, "number without digits after '.'"},
        Refusal{"[1e+]", 5, "number without digits in its exponent"},
        Refusal{R"("abc)", 5, "string without its closing quote"},
        Refusal{"\"a\x01\"", 3, "unescaped control character in a string"},
        Refusal{"\"a\tb\"", 3, "unescaped control character in a string"},
        Refusal{R"("\x")", 2, "invalid escape"},
        Refusal{R"(["\u12G4"])", 3, "\\u escape without four hex digits"},
        Refusal{R"("\ud800")", 2, "\\u escape of an unpaired surrogate"},
        Refusal{R"("\ud800\u0041")", 2, "\\u escape of an unpaired surrogate"},
        // A lone low surrogate, like a high one, at its escape.
        Refusal{R"("\udc00")", 2, "\\u escape of an unpaired surrogate"},
        Refusal{R"(["a","\udc00"])", 7, "\\u escape of an unpaired surrogate"},
        Refusal{R"({"\udfff":1})", 3, "\\u escape of an unpaired surrogate"},
        Refusal{R"(["ab\u00e9\uDC00"])", 11, "\\u escape of an unpaired surrogate"},
        Refusal{R"("\ud83d\ude00\udc00")", 14, "\\u escape of an unpaired surrogate"},
        Refusal{"[\"\xFF\"]", 3, "invalid UTF-8"}, Refusal{"[\"ab\xC3\"]", 5, "invalid UTF-8"},
        Refusal{"[\"\xED\xA0\x80\"]", 3, "invalid UTF-8"},
        Refusal{"\xEF\xBB\xBF[1]", 1, "invalid value"},
        Refusal{std::string("[1,\0]", 5), 4, "NUL byte"},
        Refusal{std::string("[1]\0", 4), 4, "NUL byte"},
        Refusal{std::string("\"a\0\"", 4), 3, "NUL byte"},
        Refusal{"18446744073709551616", 1, "integer out of the 64-bit range"},
        Refusal{"[-9223372036854775809]", 2, "integer out of the 64-bit range"},
        Refusal{"[123456789012345678901234567890]", 2, "integer out of the 64-bit range"},
        Refusal{"1e309", 1, "number out of range"},
        Refusal{"[1," + std::string(400, '9') + "]", 4, "number out of range"},
        Refusal{"[2e308]", 2, "number out of the double range"},
        Refusal{std::string(33, '[') + std::string(33, ']'), 33,
                "more than 32 nested arrays and objects"},
        Refusal{std::string(100000, '['), 33, "more than 32 nested arrays and objects"}));

// The quick reading packs or refuses every text exactly as the exact one
// alone does: near the edges of what it takes (numbers it reads itself, \u
// escapes, depth, what follows a value) and past them.
std::string outcome(Msgpack::Jsonl_reader& reader, std::string text) {
    std::string out;
    try {
        reader.pack(text, 3, out);
    } catch (const System::Msgpack::exception& error) {
        return error.what();
    }
    return "packed " + hex(Bytes(out.begin(), out.end()));
}

class Readings : public ::testing::TestWithParam<std::string> {};

TEST_P(Readings, Agree) {
    Msgpack::Jsonl_reader quick;
    Msgpack::Jsonl_reader exact(Msgpack::Jsonl_reader::Reading::exact_only);
    EXPECT_EQ(outcome(quick, GetParam()), outcome(exact, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Jsonl_reader, Readings,
    ::testing::Values(
        // Doubles read with one rounding, and the ones left to from_chars.
        "-74.351", "0.1", "-0.0", "1e22", "1e23", "9007199254740992.5", "9007199254740993.0",
        "1234567890123456789.5", "0.0000000000000000000001", "123456e-22", "1.7976931348623157e308",
        "0.001e309", "1e308", "1e0308", "5e-324", "2e-324", "1e-400", "-1e-400", "1.5E+3",
        "[1e999999999999]", "[0.1e-99999999999]", "[1," + std::string(300, '9') + ".5]",
        "[1," + std::string(301, '9') + ".5e-300]", "[" + std::string(400, '9') + "e-100]",
        // Integers at the 64-bit edges, and the grammar around them.
        "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "99999999999999999999", "-0", "00", "01",
        "-", "-a", "+1", ".5", "1.", "1e", "1E+", "1.e5", "-01.5", "1x", "[1,2,]", "[1 2]", "[-]",
        // Strings: escapes, surrogates, control characters, lookalikes.
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u20ac\u0000")", R"("\ud83d\ude00")", R"("\ud800")",
        R"("\udc00x")", R"("\ud800\u0041")", R"("\u12g4")", R"("\x")", R"("\)", "\"a\tb\"",
        "\"a\x7f\"", R"(["base64:AA\u003d\u003d"])", R"("base64:AA==")", R"("ext:5:base64:AQ==")",
        R"("ext:-1:base64:AAAAAA==")", R"({"\u0041\n":1,"a\"b":{"c\\":[]}})", R"({"k":1,})",
        R"({"k" 1})", R"({"k":})", R"({1:2})", R"("abc)", "\"" + std::string(40, 'x') + "\"",
        "\"" + std::string(70000, 'y') + "\"", "\"" + std::string(300000, 'z') + "\"",
        // Literals and what may follow a value.
        "true", "true ", "truex", "tru", "nul", "[true,false,null]", "[1] x", "{} ", " \t[]\r",
        "1 2", R"("a" "b")", "[1]]", "{}}", "", "   ", "\xEF\xBB\xBF[1]", std::string("[1]\0", 4),
        std::string("[\"a\0\"]", 6), std::string("\0", 1), "[\"\xED\xA0\x80\"]", "[\"\xC3\"]",
        "\xFF", "[1,\n2]",
        // Depth and wide containers.
        std::string(32, '[') + std::string(32, ']'), std::string(33, '[') + std::string(33, ']'),
        std::string(40, '[') + "1", "[" + std::string(15, '0') + "]",
        "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]",
        R"({"ts":1765843200008,"host":"web-00","tags":["auth"],"user":{"loc":[-74.351,-28.1081]}})"));

// Random texts, most of them JSON and some damaged a byte or two, read both
// ways.
TEST(Jsonl_reader, ReadingsAgreeOnRandomTexts) {
    std::mt19937 random(20261217);
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    static const char* const atoms[] = {"0",
                                        "-1",
                                        "17",
                                        "1.25",
                                        "-0.5e-3",
                                        "3E+2",
                                        "18446744073709551615",
                                        "-9223372036854775808",
                                        "1e400",
                                        "true",
                                        "false",
                                        "null",
                                        R"("")",
                                        R"("ab")",
                                        R"("\u00e9")",
                                        R"("\ud83d\ude00")",
                                        R"("\n\t")",
                                        R"("base64:AQI=")",
                                        R"("ext:7:base64:AA==")",
                                        "\"\xC3\xA9\""};
    static const char noise[] = "[]{},:\" \\0-.eE\t\x01\xC3";
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const std::size_t kind = depth > 4 ? 0 : pick(4);
        if (kind == 0) return atoms[pick(sizeof atoms / sizeof *atoms)];
        std::string text(1, kind == 1 ? '{' : '[');
        const std::size_t count = pick(5);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += pick(8) == 0 ? " , " : ",";
            if (kind == 1) text += "\"k" + std::to_string(i) + "\":";
            text += value(depth + 1);
        }
        return text + (kind == 1 ? '}' : ']');
    };
    Msgpack::Jsonl_reader quick;
    Msgpack::Jsonl_reader exact(Msgpack::Jsonl_reader::Reading::exact_only);
    for (int i = 0; i < 3000; ++i) {
        std::string text = value(0);
        if (pick(3) == 0) {
            for (std::size_t j = pick(2) + 1; j > 0; --j)
                text[pick(text.size())] = noise[pick(sizeof noise - 1)];
        }
        ASSERT_EQ(outcome(quick, text), outcome(exact, text)) << text;
    }
}

// The walk keeps its own stack, so a value deeper than any decoder makes
// renders without recursion.
// Integers are written by a digit writer of their own: every change of
// digit count and of the bit length it guesses from, in both renderers.
TEST(Jsonl_writer, WritesIntegersAtEveryChangeOfLength) {
    std::vector<std::uint64_t> magnitudes{0, ~std::uint64_t{0}};
    for (std::uint64_t power = 1, i = 0; i < 20; ++i, power *= 10)
        for (std::uint64_t near : {power - 1, power, power + 1}) magnitudes.push_back(near);
    for (int bit = 0; bit < 64; ++bit)
        for (std::uint64_t near : {(std::uint64_t{1} << bit) - 1, std::uint64_t{1} << bit})
            magnitudes.push_back(near);
    Msgpack::Jsonl_writer writer;
    for (const std::uint64_t magnitude : magnitudes) {
        // As uint 64 (CF) and, where it fits, as int 64 (D3) of its negation.
        for (const bool negative : {false, true}) {
            if (negative && (magnitude == 0 || magnitude > std::uint64_t{1} << 63)) continue;
            const std::uint64_t bits = negative ? 0 - magnitude : magnitude;
            Bytes payload{static_cast<unsigned char>(negative ? 0xD3 : 0xCF)};
            for (int shift = 56; shift >= 0; shift -= 8)
                payload.push_back(static_cast<unsigned char>(bits >> shift));
            const std::string expected = (negative ? "-" : "") + std::to_string(magnitude);
            EXPECT_EQ(render_bytes(writer, payload), expected);
            std::string line;
            Msgpack::append_json(payload.data(), payload.size(), line);
            EXPECT_EQ(line, expected);
        }
    }
}

TEST(Jsonl_writer, RendersAnyDepthWithoutRecursion) {
    constexpr std::size_t depth = 200000;
    std::vector<msgpack_object> chain(depth);
    for (std::size_t i = 0; i < depth; ++i) {
        chain[i].type = MSGPACK_OBJECT_ARRAY;
        chain[i].via.array.size = i + 1 < depth ? 1 : 0;
        chain[i].via.array.ptr = i + 1 < depth ? &chain[i + 1] : nullptr;
    }
    Msgpack::Jsonl_writer writer;
    std::string line = "x";
    writer.append(chain[0], line);
    EXPECT_EQ(line, "x" + std::string(depth, '[') + std::string(depth, ']'));
}

// Every key that is not a str quotes the text inside it once more, so its
// quotes and backslashes double per level: past four levels the writer
// refuses rather than grow the line exponentially.
TEST(Jsonl_writer, KeysInsideKeysNestAtMostFourDeep) {
    const auto nested = [](int levels) {
        std::string payload = "00";
        for (int i = 0; i < levels; ++i) payload = "81 " + payload + " 00";
        return from_hex(payload);
    };
    EXPECT_EQ(render(nested(1)), R"({"0":0})");
    EXPECT_EQ(render(nested(2)), R"({"{\"0\":0}":0})");
    EXPECT_EQ(render(nested(4)), R"({"{\"{\\\"{\\\\\\\"0\\\\\\\":0}\\\":0}\":0}":0})");
    test::expect_throw_text<System::Msgpack::exception>(
        [&] { render(nested(5)); },
        "[Msgpack::Jsonl_writer::append()] - Error: [Input error] - Description: [Map keys that "
        "are not strings nest more than 4 deep in one another]");
    // The line is left as it was, and the writer is whole again afterwards.
    Msgpack::Unpacker holder;
    Msgpack::Jsonl_writer writer;
    std::string line = "before";
    const Bytes five = nested(5);
    EXPECT_THROW(
        writer.append(holder.unpack(five.data(), static_cast<unsigned>(five.size())), line),
        System::Msgpack::exception);
    EXPECT_EQ(line, "before");
    const Bytes four = nested(4);
    line.clear();
    writer.append(holder.unpack(four.data(), static_cast<unsigned>(four.size())), line);
    EXPECT_EQ(line, render(four));
}

// A payload is one value: the rendering from the bytes tells how many it
// took and writes nothing when bytes are left, and refuses what the unpacker
// refuses, in the same order: "Cannot unpack", then bytes left over, then
// keys nested too deep.
TEST(Jsonl_writer, RendersAPayloadAsTheUnpackedValue) {
    const auto repeat = [](const char* hex, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += hex;
        return text;
    };
    const std::string keys_too_deep = repeat("81 ", 5) + "00" + repeat(" 00", 5);
    const std::string too_deep_text =
        "throws [Msgpack::Jsonl_writer::append()] - Error: [Input error] - Description: [Map "
        "keys that are not strings nest more than 4 deep in one another]";
    const std::string cases[][2] = {
        {"", "throws Cannot unpack"},
        {"C1", "throws Cannot unpack"},
        {"92 01", "throws Cannot unpack"},
        {"C9 FF FF FF FF 01", "throws Cannot unpack"},
        {"01 02", "leaves bytes after 1"},
        {"C7 00 05 01", "leaves bytes after 3"},
        {"C7 00 05", R"("ext:5:base64:")"},
        {"D0 05", "5"},
        {"D3 00 00 00 00 00 00 00 05", "5"},
        {repeat("91 ", 31) + "90", repeat("[", 32) + repeat("]", 32)},
        {repeat("91 ", 32) + "90", "throws Cannot unpack"},
        {"81 " + repeat("91 ", 31) + "90 01", "throws Cannot unpack"},
        {"81 " + repeat("91 ", 30) + "90 01",
         R"({")" + repeat("[", 31) + repeat("]", 31) + R"(":1})"},
        {keys_too_deep, too_deep_text},
        {keys_too_deep + " 01", "leaves bytes after 11"},
        {"92 " + keys_too_deep, "throws Cannot unpack"},
        {"92 " + keys_too_deep + " C1", "throws Cannot unpack"},
        // Keys nested four deep in one key, then four in the next.
        {"82 " + repeat("81 ", 3) + "00" + repeat(" 00", 4) + " " + repeat("81 ", 3) + "00" +
             repeat(" 00", 4),
         R"({"{\"{\\\"{\\\\\\\"0\\\\\\\":0}\\\":0}\":0}":0,"{\"{\\\"{\\\\\\\"0\\\\\\\":0}\\\":0}\":0}":0})"},
        // A str key inside a key that is not a str is quoted with the rest.
        {"81 81 A1 6B 91 C0 02", R"({"{\"k\":[null]}":2})"},
    };
    Msgpack::Jsonl_writer writer;  // one for all: a refusal leaves it whole
    for (const auto& c : cases) {
        const Bytes payload = from_hex(c[0]);
        EXPECT_EQ(render_bytes(writer, payload), c[1]) << c[0];
        EXPECT_EQ(render_value(payload), c[1]) << c[0];
    }
}

// Text quoted straight from its bytes (a key's JSON text, for --stats) is the
// string the writer makes of a str holding those bytes.
TEST(Jsonl_writer, QuotesTextAsAStr) {
    const std::string cases[][2] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"\"\\\n\x01\x1f", R"("\"\\\n\u0001\u001f")"},
        {"caf\xC3\xA9 \xFF\xC3", "\"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {std::string(40, 'x') + "\t", "\"" + std::string(40, 'x') + R"(\t")"},
    };
    Msgpack::Jsonl_writer writer;
    for (const auto& c : cases) {
        std::string line = "kept";
        Msgpack::append_json_string(c[0].data(), c[0].size(), line);
        EXPECT_EQ(line, "kept" + c[1]) << c[0];
        Bytes str = {0xDB, 0, 0, 0, static_cast<unsigned char>(c[0].size())};
        str.insert(str.end(), c[0].begin(), c[0].end());
        EXPECT_EQ(render_bytes(writer, str), c[1]) << c[0];
    }
}

TEST(Jsonl_writer, AppendsToWhatTheLineHolds) {
    Msgpack::Unpacker holder;
    Msgpack::Jsonl_writer writer;
    std::string line;
    std::string from_bytes;
    for (const char* payload : {"91 01", "A1 61", "81 01 02"}) {
        const Bytes bytes = from_hex(payload);
        writer.append(holder.unpack(bytes.data(), static_cast<unsigned>(bytes.size())), line);
        line += '\n';
        writer.append(bytes.data(), bytes.size(), from_bytes);
        from_bytes += '\n';
    }
    EXPECT_EQ(line, "[1]\n\"a\"\n{\"1\":2}\n");
    EXPECT_EQ(from_bytes, line);
}

// Every format, keys of every kind, damaged payloads: the same text or the
// same refusal both ways.
TEST(Jsonl_writer, RendersRandomPayloadsAsTheUnpackedValues) {
    test::Random_payload payloads(11);
    Msgpack::Jsonl_writer writer;
    unsigned lines = 0;
    for (int i = 0; i < 20000; ++i) {
        const Bytes payload = payloads.make();
        const std::string expected = render_value(payload);
        ASSERT_EQ(render_bytes(writer, payload), expected)
            << "payload " << i << ": " << hex(payload);
        lines += expected.compare(0, 6, "throws") != 0 && expected.compare(0, 6, "leaves") != 0;
    }
    EXPECT_GT(lines, 5000u);
}

}  // namespace

// Python's repr() of a float, the slow plain way and independent of the
// writer: the fewest significant digits that printf rounds to and that read
// back to the value, then repr()'s layout.
template <class Float>
std::string repr(Float value) {
    if (!std::isfinite(value)) return "null";
    const int most = std::numeric_limits<Float>::max_digits10;
    char text[48];
    for (int precision = 0; precision < most; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, static_cast<double>(value));
        const double back = std::strtod(text, nullptr);
        if (static_cast<Float>(back) == value &&
            (sizeof(Float) == 8 || std::isfinite(static_cast<float>(back))))
            break;
    }
    std::string mantissa(text, std::strchr(text, 'e'));
    const int exponent = std::atoi(std::strchr(text, 'e') + 1);
    std::string line;
    if (mantissa[0] == '-') {
        line = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (exponent < -4 || exponent >= 16) {
        line += digits.substr(0, 1);
        if (digits.size() > 1) line += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        line += std::string(exponent < 0 ? "e-" : "e+") + (magnitude < 10 ? "0" : "") +
                std::to_string(magnitude);
    } else if (exponent >= 0) {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() < whole) digits.append(whole - digits.size(), '0');
        line += digits.substr(0, whole) + ".";
        line += digits.size() > whole ? digits.substr(whole) : "0";
    } else {
        line += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return line;
}

template <class Float, class Bits>
Bytes float_payload(Bits bits) {
    Bytes payload{sizeof(Float) == 8 ? std::uint8_t{0xCB} : std::uint8_t{0xCA}};
    for (int shift = 8 * static_cast<int>(sizeof bits) - 8; shift >= 0; shift -= 8)
        payload.push_back(static_cast<std::uint8_t>(bits >> shift));
    return payload;
}

// Doubles from random bits, of few decimals at every magnitude, near the
// edges of the positional layout, and floats from random bits: the text is
// repr()'s, from the bytes and from the unpacked value.
TEST(Jsonl_writer, WritesFloatsAsReprDoes) {
    std::mt19937_64 engine(20261217);
    Msgpack::Jsonl_writer writer;
    const auto check = [&](const Bytes& payload, const std::string& expected) {
        ASSERT_EQ(render_bytes(writer, payload), expected) << hex(payload);
        ASSERT_EQ(render_value(payload), expected) << hex(payload);
    };
    static const double edges[] = {1e-4, 1e16, 0x1p50 / 1e6, 0x1p53, 1e-5, 0.0};
    for (int i = 0; i < 40000; ++i) {
        double value;
        std::uint64_t bits = engine();
        switch (i % 4) {
            case 0:
                std::memcpy(&value, &bits, 8);
                break;
            case 1: {
                // An integer of up to 16 digits over a power of ten.
                const auto digits = static_cast<int>(engine() % 16) + 1;
                const double whole = static_cast<double>(engine() % 10000000000000000u);
                value = whole / std::pow(10.0, static_cast<double>(engine() % 20)) /
                        std::pow(10.0, 16 - digits);
                break;
            }
            case 2: {
                char text[40];
                std::snprintf(text, sizeof text, "%llue-%u",
                              static_cast<unsigned long long>(engine() % 100000000000u),
                              static_cast<unsigned>(engine() % 12));
                value = std::strtod(text, nullptr);
                break;
            }
            default:
                value = std::nextafter(edges[i / 4 % 6], (engine() & 1) != 0 ? 1e300 : 0.0);
                if ((engine() & 1) != 0) value = edges[i / 4 % 6];
                break;
        }
        if ((engine() & 1) != 0) value = -value;
        std::memcpy(&bits, &value, 8);
        check(float_payload<double>(bits), repr(value));
        const auto bits32 = static_cast<std::uint32_t>(engine());
        float single;
        std::memcpy(&single, &bits32, 4);
        check(float_payload<float>(bits32), repr(single));
    }
}
