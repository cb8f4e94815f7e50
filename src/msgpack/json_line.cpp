#include "msgpack/json_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "msgpack/object_iterator.h"

namespace Msgpack {

namespace {

// Writes into a string's own storage through a cursor, growing it in large
// steps, so that the line costs no per-character capacity checks.
class Line_writer {
public:
    explicit Line_writer(std::string& line) : line(line), used(line.size()) {}
    ~Line_writer() { line.resize(used); }

    // Room for `count` more characters; the caller writes them and then
    // calls commit with the new end.
    char* room(std::size_t count) {
        if (line.size() - used < count) line.resize(std::max(2 * line.size(), used + count + 256));
        return &line[used];
    }
    void commit(const char* end) { used = static_cast<std::size_t>(end - line.data()); }

    // `text` may be null when `count` is 0 (msgpack-c's empty strings).
    void append(const char* text, std::size_t count) {
        if (count == 0) return;
        std::memcpy(room(count), text, count);
        used += count;
    }
    std::size_t size() const { return used; }
    char back() const { return line[used - 1]; }

private:
    std::string& line;
    std::size_t used;
};

}  // namespace

void append_json(const msgpack_object& root, std::string& line) {
    using Iterator = Unpacker::Object_iterator;
    Iterator walk(root);
    msgpack_object_type types[Iterator::max_depth] = {};
    Line_writer out(line);
    const std::size_t start = out.size();
    unsigned previous = 0;
    unsigned depth = 0;
    // A position adds at most 9 closers, a comma, a key of 4 and 21
    // characters of value, besides the bytes of a string.
    constexpr std::size_t most = 40;
    do {
        char* const begin = out.room(most);
        char* end = begin;
        depth = walk.get_depth();
        const msgpack_object_type type = walk.get_container_type();
        const bool first = out.size() == start;
        if (!first && depth == previous) {
            *end++ = ',';
        } else if (first || depth > previous) {
            if (type == MSGPACK_OBJECT_MAP)
                *end++ = '{';
            else if (type == MSGPACK_OBJECT_ARRAY)
                *end++ = '[';
            types[depth] = type;
        } else {
            for (unsigned i = previous; i > depth; --i)
                *end++ = types[i] == MSGPACK_OBJECT_MAP ? '}' : ']';
        }
        // Separates a container just closed from the element after it.
        const char last = end != begin ? end[-1] : first ? '\0' : out.back();
        if (last == ']' || last == '}') *end++ = ',';

        if (type == MSGPACK_OBJECT_MAP && walk.get_container_size() > 0) {
            *end++ = '"';
            *end++ = walk.get_key();
            *end++ = '"';
            *end++ = ':';
        }
        const msgpack_object* value = walk.get_value();
        switch (value == nullptr ? MSGPACK_OBJECT_NIL : value->type) {
            case MSGPACK_OBJECT_BOOLEAN:
                if (value->via.boolean) {
                    std::memcpy(end, "true", 4);
                    end += 4;
                } else {
                    std::memcpy(end, "false", 5);
                    end += 5;
                }
                break;
            case MSGPACK_OBJECT_POSITIVE_INTEGER:
                end = std::to_chars(end, end + 20, value->via.u64).ptr;
                break;
            case MSGPACK_OBJECT_NEGATIVE_INTEGER:
                // The magnitude as unsigned, so INT64_MIN has its digits too.
                *end++ = '-';
                end = std::to_chars(end, end + 20, 0 - static_cast<std::uint64_t>(value->via.i64))
                          .ptr;
                break;
            case MSGPACK_OBJECT_STR:
                *end++ = '"';
                out.commit(end);
                out.append(value->via.str.ptr, value->via.str.size);
                end = out.room(1);
                *end++ = '"';
                break;
            default:
                break;
        }
        out.commit(end);
        previous = depth;
    } while (walk.step());

    char* end = out.room(Iterator::max_depth);
    for (unsigned i = depth + 1; i-- > 0;) {
        if (types[i] == MSGPACK_OBJECT_MAP)
            *end++ = '}';
        else if (types[i] == MSGPACK_OBJECT_ARRAY)
            *end++ = ']';
    }
    out.commit(end);
}

}  // namespace Msgpack
