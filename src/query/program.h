#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace Query {

// A number as -J renders it and jq reads it back: an integer of any
// MessagePack width, exactly, or a finite double.
struct Number {
    enum Form : std::uint8_t { natural, negative_integer, floating };
    Form form;
    union {
        std::uint64_t positive;  // 0 or more
        std::int64_t negative;   // below 0
        double real;
    };
};

// jq's kinds, in jq's order; error stands for a value jq would stop at.
enum class Kind : std::uint8_t { null, false_, true_, number, string, array, object, error };

// One value during an evaluation: a literal, a result, or a value in the
// payload's bytes (`at` its first byte, for arrays and objects the only way
// to their entries).
struct Value {
    Kind kind = Kind::null;
    Number number{};
    const char* text = nullptr;  // string: valid UTF-8, as -J renders it
    std::size_t size = 0;
    const unsigned char* at = nullptr;  // in the payload, or null
};

enum class Op : std::uint8_t {
    identity,     // .
    literal,      // node.literal
    key,          // input of node.left, then .[node.text]
    index,        // input of node.left, then .[node.index]
    pipe,         // left | right
    both,         // left and right
    either,       // left or right
    compare,      // left <relation> right
    negate,       // not
    length,       // length
    type,         // type
    has_key,      // has(node.text)
    has_index,    // has(node.index)
    starts_with,  // startswith(node.text)
    ends_with,    // endswith(node.text)
    contains,     // contains(node.text)
    test,         // test(node.regex)
};

enum class Relation : std::uint8_t { eq, ne, lt, le, gt, ge };

struct Node {
    Op op = Op::identity;
    Relation relation = Relation::eq;
    int left = -1;
    int right = -1;
    Value literal;  // its text, if a string, in `text`
    std::string text;
    std::int64_t index = 0;
    std::shared_ptr<const re2::RE2> regex;
};

// A parsed condition, or the paths of a projection: the nodes, the root
// (or the roots, one per path, with the text of each).
struct Program {
    std::vector<Node> nodes;
    int root = -1;
    std::vector<int> paths;
    std::vector<std::string> path_texts;
};

// Throw Syntax_error for text outside the language.
std::shared_ptr<const Program> parse_condition(const std::string& text);
std::shared_ptr<const Program> parse_paths(const std::string& text);

}  // namespace Query
