#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "msgpack/jsonl_writer.h"
#include "program.h"

namespace Query {

// Evaluates a program's nodes on one payload at a time, reading values
// straight from the payload's bytes; strings that -J would change (bin, ext,
// keys that are no str, invalid UTF-8) are made in scratch space kept from
// payload to payload.
// A str key's bytes, as read_item() gave them.
struct Item_head {
    const unsigned char* data;
    std::uint32_t size;
};

class Evaluator {
public:
    explicit Evaluator(const Program& program);

    // The value of the payload: throws as Condition::matches() says when it
    // does not hold exactly one. Values of the payload stay valid until the
    // next call.
    Value begin(const unsigned char* data, std::size_t length, const char* operation);

    Value evaluate(int node, const Value& input);

    // Past the value whose bytes begin at `at`.
    const unsigned char* skip(const unsigned char* at) const noexcept;

    static bool truthy(const Value& value) noexcept {
        return value.kind != Kind::null && value.kind != Kind::false_ && value.kind != Kind::error;
    }

private:
    struct Entry {
        const char* key;
        std::size_t size;
        const unsigned char* value;
    };

    Value load(const unsigned char* at);
    Value text_of(const char* text, std::size_t size);
    Value rendered(const unsigned char* at, const unsigned char* next, bool quoted);
    Value key_of(const unsigned char* at, const unsigned char*& next);
    bool key_is(const unsigned char* at, const unsigned char*& next, const std::string& wanted);
    Value member(const Value& object, const Node& node);
    // Walks the whole payload once, checking it as the unpacker would and
    // noting where each key the program names stands in a map at the top.
    const unsigned char* index_root(const unsigned char* data);
    // The slot of the key that a str key of the top map names, or -1.
    int slot_of(const unsigned char* at, const Item_head& key);
    Value element(const Value& array, std::int64_t index);
    bool has_member(const Value& object, const std::string& key);
    // The distinct keys of an object, sorted as jq sorts them, each with the
    // value of its last entry.
    void entries_of(const Value& object, std::vector<Entry>& entries);
    int compare(const Value& a, const Value& b);
    Value length_of(const Value& input);
    std::string& scratch();

    const Program& program;
    const unsigned char* end = nullptr;
    // The keys the program names, each once; the slot of each key node.
    std::vector<std::string> keys;
    std::vector<int> slots;
    // Where the value of each key stands in the map at the top (the last of
    // equal keys), when root_indexed.
    std::vector<const unsigned char*> found;
    const unsigned char* root_at = nullptr;
    bool root_indexed = false;
    bool replacement_key = false;     // a key holds U+FFFD
    std::uint64_t key_sizes = 0;      // bit n: a key of n bytes (n < 64) is named
    std::deque<std::string> strings;  // deque: growing it moves no string
    std::size_t strings_used = 0;
    Msgpack::Jsonl_writer writer;
};

}  // namespace Query
