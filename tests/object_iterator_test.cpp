/*
 * Runs the iterator that walks a msgpack value position by position, and the unpacker that owns
 * the value, against short hex payloads. The bytes go to an unpacker, an iterator starts on its
 * root, and the positions are compared as text or through the getters. Bytes and unpacker must
 * outlive the iterator, because strings point into the payload. The last tests take the unpacker
 * alone: what it refuses, how it is reused and what clear() releases.
 */
#include "msgpack/object_iterator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "msgpack/exception.h"
#include "support.h"

namespace {

using Iterator = Msgpack::Unpacker::Object_iterator;
using test::expect_throw_text;
using test::from_hex;

// One position as "depth type key value": the key only inside a non-empty map,
// the value through the getter of its type.
std::string describe(const Iterator& it) {
    // Entries of the root container are at depth 0, entries of a container inside it at depth 1,
    // so the depth is one less than the number of containers around the value.
    std::string text = std::to_string(it.get_depth()) + " ";
    switch (it.get_value_type()) {
        case MSGPACK_OBJECT_NIL:
            text += "nil";
            break;
        case MSGPACK_OBJECT_BOOLEAN:
            text += "bool";
            break;
        case MSGPACK_OBJECT_POSITIVE_INTEGER:
            text += "uint";
            break;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER:
            text += "int";
            break;
        case MSGPACK_OBJECT_STR:
            text += "str";
            break;
        case MSGPACK_OBJECT_ARRAY:
            text += "array";
            break;
        case MSGPACK_OBJECT_MAP:
            text += "map";
            break;
        default:
            text += "other";
            break;
    }
    // get_key() throws outside a map and on an empty one, so both conditions are needed. An empty
    // root map, payload 80, still has one position, of value nil, and gives "0 nil" without a key.
    if (it.get_container_type() == MSGPACK_OBJECT_MAP && it.get_container_size() > 0)
        text += std::string(" '") + it.get_key() + "'";
    switch (it.get_value_type()) {
        case MSGPACK_OBJECT_BOOLEAN:
            text += it.get_boolean() ? " true" : " false";
            break;
        case MSGPACK_OBJECT_POSITIVE_INTEGER:
            text += " " + std::to_string(it.get_positive_integer());
            break;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER:
            text += " " + std::to_string(it.get_negative_integer());
            break;
        case MSGPACK_OBJECT_STR:
            text += " \"" + it.get_string() + "\"";
            break;
        default:
            break;
    }
    return text;
}

std::vector<std::string> walk(const msgpack_object& root) {
    Iterator it(root);
    // A new iterator already stands on the first entry, so it is described before any step();
    // stepping first would lose that entry.
    std::vector<std::string> positions = {describe(it)};
    while (it.step()) positions.push_back(describe(it));
    // The end leaves the iterator at depth 0 wherever the last entry was: for 91 90 the last
    // position is "1 nil", yet the depth read here is 0.
    EXPECT_EQ(it.get_depth(), 0u);
    EXPECT_FALSE(it.step()) << "after the end, step() stays false";
    return positions;
}

struct Walk_case {
    const char* name;
    const char* payload;
    std::vector<std::string> positions;
};

void PrintTo(const Walk_case& c, std::ostream* os) {
    *os << c.name;
}

class Walk : public ::testing::TestWithParam<Walk_case> {};

TEST_P(Walk, VisitsEveryPositionInPreOrder) {
    // Kept in a named variable so that the payload lives as long as the holder.
    const auto bytes = from_hex(GetParam().payload);
    const Msgpack::Unpacker holder(bytes.data(), static_cast<unsigned>(bytes.size()));
    EXPECT_EQ(walk(holder.get_root()), GetParam().positions);
}

// Expects `count` arrays inside one another, the innermost empty. For 10, the nine inner arrays
// are values at depths 0 to 8 and the empty tenth adds "9 nil"; for 1 the loop is skipped and "0
// nil" remains.
std::vector<std::string> nested_arrays(int count) {
    std::vector<std::string> positions;
    for (int depth = 0; depth < count - 1; ++depth)
        positions.push_back(std::to_string(depth) + " array");
    positions.push_back(std::to_string(count - 1) + " nil");
    return positions;
}

// An empty container below the root gives two positions, itself and a nil one level down, while an
// empty root gives the nil alone. A key is cut to its first character, with '?' for an integer or
// empty key. D0 05 is a signed format but counts as "uint", since its value is positive. The
// lambda's names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Object_iterator, Walk,
    ::testing::Values(
        // {a: 1, b: [2, 3]}
        Walk_case{"MapWithArray",
                  "82 A1 61 01 A1 62 92 02 03",
                  {"0 uint 'a' 1", "0 array 'b'", "1 uint 2", "1 uint 3"}},
        // [1, [[2]], 3]: one step leaves two levels
        Walk_case{"LeavesTwoLevelsAtOnce",
                  "93 01 91 91 02 03",
                  {"0 uint 1", "0 array", "1 array", "2 uint 2", "0 uint 3"}},
        Walk_case{"EmptyInnerArray", "91 90", {"0 array", "1 nil"}},
        Walk_case{"EmptyInnerThenSibling", "92 90 05", {"0 array", "1 nil", "0 uint 5"}},
        Walk_case{"EmptyRootArray", "90", {"0 nil"}}, Walk_case{"EmptyRootMap", "80", {"0 nil"}},
        Walk_case{"ScalarRoot", "A1 78", {"0 str \"x\""}},
        Walk_case{"NestedMaps", "81 A1 61 81 A1 62 01", {"0 map 'a'", "1 uint 'b' 1"}},
        Walk_case{"FirstLetterOfKey", "81 A4 6E 61 6D 65 C3", {"0 bool 'n' true"}},
        Walk_case{"NegativeAndNil", "92 FF C0", {"0 int -1", "0 nil"}},
        Walk_case{"SignedWidthPositive", "91 D0 05", {"0 uint 5"}},
        Walk_case{"IntegerAndEmptyKeys", "82 01 02 A0 03", {"0 uint '?' 2", "0 uint '?' 3"}},
        Walk_case{"TenNestedArrays", "91 91 91 91 91 91 91 91 91 90", nested_arrays(10)}),
    [](const ::testing::TestParamInfo<Walk_case>& info) { return info.param.name; });

// Holds one payload and its unpacker at a time; each unpack() replaces both, so a reference from
// root(), or an iterator made from it, must not be used after the next call.
class Iterator_errors : public ::testing::Test {
protected:
    void unpack(const char* hex) {
        // Stored in the member, not a local, because the unpacker's strings point into these bytes
        // after this method returns.
        bytes = from_hex(hex);
        holder.reset(new Msgpack::Unpacker(bytes.data(), static_cast<unsigned>(bytes.size())));
    }
    const msgpack_object& root() const { return holder->get_root(); }

    test::Bytes bytes;
    std::unique_ptr<Msgpack::Unpacker> holder;
};

struct Nesting_case {
    const char* payload;  // ten containers, the innermost holding an eleventh
    const char* text;
};

// The walk may stand inside ten containers, depths 0 to 9. The message names the container it
// stands in, then the one it was about to enter.
TEST_F(Iterator_errors, EleventhContainerIsRefusedAndTheIteratorStays) {
    const Nesting_case cases[] = {
        {"91 91 91 91 91 91 91 91 91 91 90", "Reached max object nesting (array to array)"},
        {"81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 "
         "61 80",
         "Reached max object nesting (map to map)"},
        {"81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 61 81 A1 "
         "61 90",
         "Reached max object nesting (map to array)"},
        {"91 91 91 91 91 91 91 91 91 91 80", "Reached max object nesting (array to map)"},
    };
    for (const Nesting_case& c : cases) {
        unpack(c.payload);
        Iterator it(root());
        // Each step goes down one container. The ninth reaches the entry of the tenth container,
        // at depth 9; that entry is itself the eleventh container, so the next step has to enter
        // it and throws.
        for (int depth = 0; depth < 9; ++depth) ASSERT_TRUE(it.step());
        ASSERT_EQ(it.get_depth(), 9u);
        const msgpack_object_type before = it.get_value_type();
        expect_throw_text<System::Msgpack::exception>([&] { it.step(); }, c.text);
        EXPECT_EQ(it.get_depth(), 9u);
        EXPECT_EQ(it.get_value_type(), before);
    }
}

TEST_F(Iterator_errors, GettersNameTheTypeTheyFound) {
    unpack("92 FF 81 A1 61 C0");  // [-1, {a: nil}]
    Iterator it(root());
    EXPECT_EQ(it.get_negative_integer(), -1);
    expect_throw_text<System::Msgpack::exception>(
        [&] { it.get_positive_integer(); },
        "get_positive_integer() called but value is of type MSGPACK_OBJECT_NEGATIVE_INTEGER (3)");
    expect_throw_text<System::Msgpack::exception>(
        [&] { it.get_key(); },
        "get_key() called on a non-map object container of type MSGPACK_OBJECT_ARRAY (6)");
    // The first step moves from -1 to the map beside it, the second enters the map. The enclosing
    // container is now a map, so get_key(), refused above, answers.
    ASSERT_TRUE(it.step());
    ASSERT_TRUE(it.step());
    EXPECT_EQ(it.get_value_type(), MSGPACK_OBJECT_NIL);
    EXPECT_EQ(it.get_key(), 'a');
    expect_throw_text<System::Msgpack::exception>(
        [&] { it.get_boolean(); },
        "get_boolean() called but value is of type MSGPACK_OBJECT_NIL (0)");
    expect_throw_text<System::Msgpack::exception>(
        [&] { it.get_string(); },
        "get_string() called but value is of type MSGPACK_OBJECT_NIL (0)");
    expect_throw_text<System::Msgpack::exception>(
        [&] { it.get_negative_integer(); },
        "get_negative_integer() called but value is of type MSGPACK_OBJECT_NIL (0)");
}

// A scalar root stands in for the missing container: the message for the string root names the
// type of the root itself.
TEST_F(Iterator_errors, KeyOfAScalarRootOrNoObjectOrAnEmptyMap) {
    unpack("A1 78");
    expect_throw_text<System::Msgpack::exception>(
        [&] { Iterator(root()).get_key(); },
        "get_key() called on a non-map object container of type MSGPACK_OBJECT_STR (5)");
    unpack("80");
    expect_throw_text<System::Msgpack::exception>([&] { Iterator(root()).get_key(); },
                                                  "get_key() called on an empty map");
    unpack("C0");
    // A nil root shows the same value type as an empty root array or map, and has no second
    // position.
    Iterator nil(root());
    EXPECT_EQ(nil.get_value_type(), MSGPACK_OBJECT_NIL);
    EXPECT_FALSE(nil.step());
}

// A copy taken inside nested containers walks on by itself: the original's
// levels are neither shared nor disturbed.
TEST(Object_iterator, ACopyWalksOnItsOwn) {
    const auto bytes = from_hex("92 92 91 01 02 03");  // [[[1],2],3]
    const Msgpack::Unpacker holder(bytes.data(), static_cast<unsigned>(bytes.size()));
    Iterator original(holder.get_root());
    ASSERT_TRUE(original.step());
    ASSERT_TRUE(original.step());  // at 1, two levels saved
    // Copied two levels down, where going on needs the saved parents: after 1, the copy has to
    // find 2 in the middle array and 3 in the root. It runs to its end before the original moves,
    // so shared levels would show.
    Iterator copy = original;
    std::vector<std::string> from_copy = {describe(copy)};
    while (copy.step()) from_copy.push_back(describe(copy));
    EXPECT_EQ(from_copy, (std::vector<std::string>{"2 uint 1", "1 uint 2", "0 uint 3"}));
    EXPECT_EQ(describe(original), "2 uint 1");
    std::vector<std::string> from_original;
    while (original.step()) from_original.push_back(describe(original));
    EXPECT_EQ(from_original, (std::vector<std::string>{"1 uint 2", "0 uint 3"}));
}

TEST(Object_iterator, StringKeepsEmbeddedNulBytes) {
    const auto bytes = from_hex("A3 61 00 62");
    const Msgpack::Unpacker holder(bytes.data(), 4);
    // The length 3 is needed: built from the literal alone, the expected string would stop at the
    // NUL and hold just "a".
    EXPECT_EQ(Iterator(holder.get_root()).get_string(), std::string("a\0b", 3));
}

TEST(Unpacker, RefusesWhatMsgpackCannotDeliver) {
    // In turn: no bytes, an array of two with one element, a byte the format leaves unused, and a
    // string announcing 4294967295 bytes with one present.
    for (const char* hex : {"", "92 01", "C1", "DB FF FF FF FF 61"}) {
        const auto bytes = from_hex(hex);
        expect_throw_text<System::Msgpack::exception>(
            [&] { Msgpack::Unpacker holder(bytes.data(), static_cast<unsigned>(bytes.size())); },
            "Cannot unpack");
    }
}

TEST(Unpacker, ThirtyThreeOpenContainersExceedMsgpackLimit) {
    test::Bytes bytes(33, 0x91);
    // This integer completes the value, so the refusal comes from the 33 open arrays and not from
    // a payload cut short.
    bytes.push_back(0x01);
    expect_throw_text<System::Msgpack::exception>(
        [&] { Msgpack::Unpacker holder(bytes.data(), static_cast<unsigned>(bytes.size())); },
        "Cannot unpack");
}

// One holder serves every record: a value that failed leaves nothing behind,
// and the next record unpacks as if it were the first.
TEST(Unpacker, OneHolderServesRecordAfterRecord) {
    Msgpack::Unpacker holder;
    const auto good = from_hex("92 A1 61 05");
    const auto bad = from_hex("92 01");
    const auto extra = from_hex("01 02 03");
    EXPECT_EQ(holder.unpack(good.data(), 4).via.array.size, 2u);
    EXPECT_EQ(holder.get_consumed(), 4u);
    expect_throw_text<System::Msgpack::exception>([&] { holder.unpack(bad.data(), 2); },
                                                  "Cannot unpack");
    // The failure also drops the array unpacked before it: the root is nil again and the consumed
    // count returns to 0.
    EXPECT_EQ(holder.get_root().type, MSGPACK_OBJECT_NIL);
    EXPECT_EQ(holder.get_consumed(), 0u);
    const msgpack_object& first = holder.unpack(extra.data(), 3);
    EXPECT_EQ(first.via.u64, 1u) << "the first value only";
    EXPECT_EQ(holder.get_consumed(), 1u);
    const msgpack_object& again = holder.unpack(good.data(), 4);
    // Offset 2 skips the array header 92 and the string header A1 and lands on 61, the 'a'. The
    // payload must therefore stay in place while the object is in use.
    EXPECT_EQ(again.via.array.ptr[0].via.str.ptr, reinterpret_cast<const char*>(good.data()) + 2)
        << "strings point into the payload: no copy";
}

// A value announcing a million elements takes megabytes of msgpack-c
// objects; clear() gives them back, so they do not stay for the run.
TEST(Unpacker, ClearGivesBackAHugeValuesMemory) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator is not glibc's: mallinfo2 does not see it";
#endif
    // The four bytes after DD are the element count, 0x000F4240 = 1000000, and as many nil bytes
    // follow. The payload is built before the first measurement, so its own megabyte does not
    // count.
    test::Bytes bytes = from_hex("DD 00 0F 42 40");
    bytes.resize(bytes.size() + 1000000, 0xC0);
    // glibc counts blocks it gets by mmap in hblkhd, apart from uordblks, so a large allocation
    // could be missed by reading one field.
    const auto in_use = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    Msgpack::Unpacker holder;
    const std::size_t before = in_use();
    holder.unpack(bytes.data(), static_cast<unsigned>(bytes.size()));
    // Each element becomes an object with a type tag and a union holding a 64-bit member, so it
    // takes more than 10 bytes.
    EXPECT_GT(in_use(), before + 10000000);
    holder.clear();
    EXPECT_LT(in_use(), before + 65536);
}

}  // namespace
