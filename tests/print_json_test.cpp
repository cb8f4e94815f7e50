#include "recdump/print_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>

#include "json_reference.h"
#include "msgpack/exception.h"
#include "msgpack/json_line.h"
#include "msgpack/unpacker.h"
#include "random_payload.h"
#include "support.h"

namespace {

using test::expect_throw_text;
using test::from_hex;

// Captures what reaches standard output's descriptor for the lifetime of
// the object: each line is written there at once.
class Captured_stdout {
public:
    Captured_stdout() : file(std::tmpfile()), saved(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(::fileno(file), STDOUT_FILENO);
    }
    ~Captured_stdout() {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::fclose(file);
    }
    Captured_stdout(const Captured_stdout&) = delete;
    Captured_stdout& operator=(const Captured_stdout&) = delete;

    std::string str() const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::pread(::fileno(file), buffer, sizeof buffer,
                                     static_cast<off_t>(text.size()))) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

private:
    std::FILE* file;
    int saved;
};

std::string print(const std::string& hex) {
    const auto bytes = from_hex(hex);
    Captured_stdout out;
    Render_state state;
    print_json(state, bytes.data(), static_cast<unsigned>(bytes.size()));
    return out.str();
}

struct Render_case {
    const char* payload;
    std::string line;
};

// The cases have no name, so the payload identifies one in GoogleTest's output.
void PrintTo(const Render_case& c, std::ostream* os) {
    *os << c.payload;
}

class Render : public ::testing::TestWithParam<Render_case> {};

TEST_P(Render, PrintsTheExactLine) {
    // The newline is added here and left out of the cases: a nil root, whose line is "", still
    // prints an empty line.
    EXPECT_EQ(print(GetParam().payload), GetParam().line + "\n");
}

// Nil, float, bin and ext values render as nothing while their commas stay: an array of a float, a
// bin and an ext gives [,,]. Strings go out byte for byte, without escapes, and the key abc is cut
// to "a". The last case, ten arrays inside one another, is as deep as values may nest.
INSTANTIATE_TEST_SUITE_P(
    Print_json, Render,
    ::testing::Values(
        Render_case{"82 A1 61 01 A1 62 92 C3 A1 78", R"({"a":1,"b":[true,"x"]})"},
        Render_case{"93 01 92 02 03 04", "[1,[2,3],4]"}, Render_case{"80", "{}"},
        Render_case{"90", "[]"}, Render_case{"05", "5"}, Render_case{"FB", "-5"},
        Render_case{"CD 01 2C", "300"}, Render_case{"A2 61 62", R"("ab")"}, Render_case{"C0", ""},
        Render_case{"C3", "true"}, Render_case{"C2", "false"},
        Render_case{"82 A3 61 62 63 01 A1 62 02", R"({"a":1,"b":2})"},
        Render_case{"92 C0 01", "[,1]"}, Render_case{"81 A1 61 C0", R"({"a":})"},
        Render_case{"92 CB 3F F8 00 00 00 00 00 00 02", "[,2]"},
        Render_case{"93 CA 3F C0 00 00 C4 01 FF D4 01 02", "[,,]"},
        Render_case{"92 91 01 91 02", "[[1],[2]]"}, Render_case{"92 90 01", "[[],1]"},
        Render_case{"81 A1 61 80", R"({"a":{}})"},
        Render_case{"82 A1 61 90 A1 62 01", R"({"a":[],"b":1})"},
        Render_case{"92 81 A1 61 01 81 A1 62 90", R"([{"a":1},{"b":[]}])"},
        Render_case{"82 A1 61 81 A1 62 91 01 A1 63 02", R"({"a":{"b":[1]},"c":2})"},
        Render_case{"93 92 92 01 02 91 03 04 81 A1 6B 91 81 A1 7A C0",
                    R"([[[1,2],[3]],4,{"k":[{"z":}]}])"},
        Render_case{"CF FF FF FF FF FF FF FF FF", "18446744073709551615"},
        Render_case{"D3 80 00 00 00 00 00 00 00", "-9223372036854775808"},
        Render_case{"A3 61 22 62", R"("a"b")"},
        // An empty string comes from msgpack-c with no bytes behind it.
        Render_case{"A0", R"("")"}, Render_case{"92 A0 81 A1 61 A0", R"(["",{"a":""}])"},
        Render_case{"A3 61 0A 62", "\"a\nb\""},
        Render_case{"A3 61 00 62", std::string("\"a\0b\"", 5)},
        // Every integer width renders by value.
        Render_case{
            "96 D0 05 D1 00 05 D2 00 00 00 05 D3 00 00 00 00 00 00 00 05 CC 05 CE 00 00 00 05",
            "[5,5,5,5,5,5]"},
        Render_case{"94 D0 80 D1 80 00 D2 80 00 00 00 CE FF FF FF FF",
                    "[-128,-32768,-2147483648,4294967295]"},
        Render_case{"01 02", "1"}, Render_case{"82 01 02 A0 03", R"({"?":2,"?":3})"},
        // A key is its first byte, of a str or bin; any other key is a '?',
        // a container too, which is not walked, however deep.
        Render_case{"82 C4 01 7A 01 C4 00 02", R"({"z":1,"?":2})"},
        Render_case{"82 C0 01 CB 3F F8 00 00 00 00 00 00 02", R"({"?":1,"?":2})"},
        Render_case{"93 81 92 01 02 03 82 81 A1 61 01 02 A1 62 03 04",
                    R"([{"?":3},{"?":2,"b":3},4])"},
        Render_case{"91 91 91 91 91 91 91 91 91 90", "[[[[[[[[[[]]]]]]]]]]"}));

TEST(Print_json, NothingIsWrittenForARecordThatFails) {
    const auto repeat = [](const char* hex, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += hex;
        return text;
    };
    const std::string cases[][2] = {
        {"", "Cannot unpack"},
        {"92 01", "Cannot unpack"},
        {"C1", "Cannot unpack"},
        {repeat("91 ", 10) + "90", "Reached max object nesting (array to array)"},
        {repeat("81 A1 61 ", 10) + "80", "Reached max object nesting (map to map)"},
        {repeat("91 ", 10) + "80", "Reached max object nesting (array to map)"},
        {repeat("81 A1 61 ", 10) + "90", "Reached max object nesting (map to array)"},
        // The first refused descent is named.
        {"92 " + repeat("91 ", 9) + "80 " + repeat("81 A1 61 ", 10) + "80",
         "Reached max object nesting (array to map)"},
        // Bytes after the value are ignored, errors and all.
        {repeat("91 ", 10) + "90 C1", "Reached max object nesting (array to array)"},
        // A payload that does not unpack fails as such, however deep it nests
        // before the fault; the unpacker takes 32 containers waiting for
        // entries, and refuses a 33rd container, empty or not, map keys too.
        {"92 " + repeat("91 ", 10) + "90", "Cannot unpack"},
        {"92 " + repeat("91 ", 10) + "90 C1", "Cannot unpack"},
        {repeat("91 ", 31) + "90", "Reached max object nesting (array to array)"},
        {repeat("91 ", 32) + "90", "Cannot unpack"},
        {"81 " + repeat("91 ", 31) + "90 01", "Cannot unpack"},
    };
    // One state for all, as the record loop has: a failed record leaves it
    // fit for the next.
    Render_state state;
    const auto good = from_hex("92 A1 61 01");
    for (const auto& c : cases) {
        const auto bytes = from_hex(c[0]);
        Captured_stdout out;
        expect_throw_text<System::Msgpack::exception>(
            [&] { print_json(state, bytes.data(), static_cast<unsigned>(bytes.size())); }, c[1]);
        EXPECT_EQ(out.str(), "") << c[0];
        print_json(state, good.data(), static_cast<unsigned>(good.size()));
        EXPECT_EQ(out.str(), "[\"a\",1]\n") << c[0];
    }
}

TEST(Print_json, AKeyIsNeverWalkedHoweverDeep) {
    // The map, thirty arrays and the empty array make 32 containers, the most the unpacker takes.
    // The walk's limit of ten does not matter, as the key becomes '?' without being entered.
    std::string payload = "81";
    for (int i = 0; i < 30; ++i) payload += " 91";
    payload += " 90 01";
    EXPECT_EQ(print(payload), "{\"?\":1}\n");
}

// In the first payload "abc" precedes the refused nesting, so text may already have been appended
// when the error comes; the second is cut short after the same string. Either way the caller's
// line must keep its earlier content.
TEST(Append_json, LeavesTheLineAsItWasWhenItThrows) {
    for (const char* payload :
         {"92 A3 61 62 63 91 91 91 91 91 91 91 91 91 91 90", "92 A3 61 62 63"}) {
        const auto bytes = from_hex(payload);
        std::string line = "before";
        EXPECT_THROW(Msgpack::append_json(bytes.data(), bytes.size(), line),
                     System::Msgpack::exception);
        EXPECT_EQ(line, "before") << payload;
    }
}

// Random values of every type, nested up to twelve deep (beyond the limit),
// keys of every type, strings holding brackets, commas and quotes.
class Random_value {
public:
    // The seed fixes the engine's sequence, so a value can be produced again from its index. The
    // C++ standard leaves the distributions' algorithm open, so another standard library may draw
    // other values.
    explicit Random_value(unsigned seed) : engine(seed) { msgpack_sbuffer_init(&buffer); }
    ~Random_value() { msgpack_sbuffer_destroy(&buffer); }

    test::Bytes make() {
        // Resets the buffer for reuse; the value is copied out at the end because the next make()
        // overwrites it.
        msgpack_sbuffer_clear(&buffer);
        msgpack_packer packer;
        msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
        // Half the values hang on a spine of containers 8 to 12 deep.
        spine = pick(2) == 0 ? 8 + pick(5) : 0;
        pack(packer, 0, true);
        return test::Bytes(buffer.data, buffer.data + buffer.size);
    }

private:
    // Gives 0 to n - 1. n must be at least 1, or n - 1 wraps around.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(engine); }

    // Writes one value and, for a container, its entries by recursion. on_spine forces a container
    // and is passed to the first entry only, so the spine is a single path and the entries beside
    // it stay random.
    void pack(msgpack_packer& packer, unsigned depth, bool on_spine = false) {
        const char text[] = "ab]},\\\"[{:";
        // With a spine of 8, depths 0 to 7 are forced containers and depth 8 is free again; with
        // 0, nothing is forced.
        on_spine = on_spine && depth < spine;
        // Kinds 0 to 8 are scalars, 9 to 11 containers. From depth 12 on only scalars are drawn,
        // which ends the recursion.
        const unsigned kind = on_spine ? 9 + pick(3) : depth >= 12 ? pick(9) : pick(12);
        switch (kind) {
            case 0:
                msgpack_pack_nil(&packer);
                break;
            case 1:
                pick(2) != 0 ? msgpack_pack_true(&packer) : msgpack_pack_false(&packer);
                break;
            case 2:
                // The shift varies the magnitude, so short and long integer formats both occur: 0
                // keeps all 64 bits, 63 leaves 0 or 1.
                msgpack_pack_uint64(&packer, engine() >> pick(64));
                break;
            case 3:
                // Shifting by at least 1 keeps the operand within 2^63 - 1, so neither the cast
                // nor the negation overflows. Results run from -1, for 0, down to -2^63.
                msgpack_pack_int64(&packer,
                                   -static_cast<std::int64_t>(engine() >> (1 + pick(63))) - 1);
                break;
            case 4:
                msgpack_pack_double(&packer, 1.5);
                break;
            case 5:
                msgpack_pack_float(&packer, 2.5f);
                break;
            case 6:
            case 7: {
                const unsigned size = pick(4);
                msgpack_pack_str(&packer, size);
                char bytes[4];
                // sizeof counts the closing NUL of the literal; the - 1 keeps it out of the draw.
                for (unsigned i = 0; i < size; ++i) bytes[i] = text[pick(sizeof text - 1)];
                msgpack_pack_str_body(&packer, bytes, size);
                break;
            }
            case 8: {
                // Takes the first 0 to 2 bytes of the literal. As a key, a non-empty one renders
                // as ']' and an empty one as '?'.
                const unsigned size = pick(3);
                msgpack_pack_bin(&packer, size);
                msgpack_pack_bin_body(&packer, "]}x", size);
                break;
            }
            case 9:
            case 10: {
                // A container on the spine needs an entry to carry the path on; any other may be
                // empty.
                const unsigned size = on_spine ? 1 + pick(3) : pick(4);
                msgpack_pack_array(&packer, size);
                for (unsigned i = 0; i < size; ++i) pack(packer, depth + 1, on_spine && i == 0);
                break;
            }
            default: {
                const unsigned size = on_spine ? 1 + pick(3) : pick(4);
                msgpack_pack_map(&packer, size);
                // The map header counts pairs, so each round must write a key and then its value.
                for (unsigned i = 0; i < size; ++i) {
                    pack(packer, 12);  // a scalar key of any type
                    pack(packer, depth + 1, on_spine && i == 0);
                }
                break;
            }
        }
    }

    std::mt19937_64 engine;
    unsigned spine = 0;
    msgpack_sbuffer buffer;
};

// Turns a refusal into text, so one string comparison covers both lines and error messages. A
// rendered line cannot be mistaken for one, as the only bare words it can start with are true and
// false.
std::string rendered(const test::Bytes& payload) {
    std::string line;
    try {
        Msgpack::append_json(payload.data(), payload.size(), line);
    } catch (const System::Msgpack::exception& error) {
        return std::string("throws ") + error.what();
    }
    return line;
}

std::string reference(const test::Bytes& payload) {
    try {
        // Has to live until reference_json() has returned, since that reads the objects it owns.
        Msgpack::Unpacker holder;
        return test::reference_json(
            holder.unpack(payload.data(), static_cast<unsigned>(payload.size())));
    } catch (const System::Msgpack::exception& error) {
        return std::string("throws ") + error.what();
    }
}

TEST(Append_json, MatchesThePositionByPositionWalkOnRandomValues) {
    Random_value values(20261216);
    unsigned nesting_errors = 0;
    for (int i = 0; i < 20000; ++i) {
        const test::Bytes bytes = values.make();
        const std::string expected = reference(bytes);
        ASSERT_EQ(rendered(bytes), expected) << "value " << i;
        // These values are complete and at most twelve containers deep, within the unpacker's
        // limit, so a refusal here comes from the walk's nesting limit.
        nesting_errors += expected.compare(0, 6, "throws") == 0;
    }
    // Without a single refusal among the 20000 values, the nesting limit would have gone
    // uncompared.
    EXPECT_GT(nesting_errors, 0u);
}

// Every format, keys of every kind, damaged payloads: the same line or the
// same refusal.
TEST(Append_json, MatchesThePositionByPositionWalkOnRandomPayloads) {
    test::Random_payload payloads(7);
    unsigned lines = 0;
    for (int i = 0; i < 20000; ++i) {
        const test::Bytes bytes = payloads.make();
        const std::string expected = reference(bytes);
        ASSERT_EQ(rendered(bytes), expected) << "payload " << i;
        lines += expected.compare(0, 6, "throws") != 0;
    }
    // Over a quarter of the payloads must render, or the test would mostly compare error messages.
    EXPECT_GT(lines, 5000u);
}

}  // namespace
