#include "tool/print_json.h"

#include <cerrno>
#include <charconv>
#include <iostream>

#include "msgpack/object_iterator.h"
#include "msgpack/unpacker.h"
#include "tool/output_error.h"

namespace {

void append_unsigned(std::string& line, std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line.append(digits, end);
}

}  // namespace

void append_json(const msgpack_object& root, std::string& line) {
    using Iterator = Msgpack::Unpacker::Object_iterator;
    Iterator walk(root);
    msgpack_object_type types[Iterator::max_depth] = {};
    const std::size_t start = line.size();
    unsigned previous = 0;
    unsigned depth = 0;
    do {
        depth = walk.get_depth();
        const msgpack_object_type type = walk.get_container_type();
        const bool first = line.size() == start;
        if (!first && depth == previous) {
            line += ',';
        } else if (first || depth > previous) {
            if (type == MSGPACK_OBJECT_MAP)
                line += '{';
            else if (type == MSGPACK_OBJECT_ARRAY)
                line += '[';
            types[depth] = type;
        } else {
            for (unsigned i = previous; i > depth; --i)
                line += types[i] == MSGPACK_OBJECT_MAP ? '}' : ']';
        }
        // Separates a container just closed from the element after it.
        if (line.size() > start && (line.back() == ']' || line.back() == '}')) line += ',';

        if (type == MSGPACK_OBJECT_MAP && walk.get_container_size() > 0) {
            line += '"';
            line += walk.get_key();
            line += "\":";
        }
        switch (walk.get_value_type()) {
            case MSGPACK_OBJECT_BOOLEAN:
                line += walk.get_boolean() ? "true" : "false";
                break;
            case MSGPACK_OBJECT_POSITIVE_INTEGER:
                append_unsigned(line, walk.get_positive_integer());
                break;
            case MSGPACK_OBJECT_NEGATIVE_INTEGER: {
                // The magnitude as unsigned, so INT64_MIN has its digits too.
                const std::int64_t value = walk.get_negative_integer();
                line += '-';
                append_unsigned(line, 0 - static_cast<std::uint64_t>(value));
                break;
            }
            case MSGPACK_OBJECT_STR: {
                const msgpack_object_str& text = walk.get_string_view();
                line += '"';
                line.append(text.ptr, text.size);
                line += '"';
                break;
            }
            default:
                break;
        }
        previous = depth;
    } while (walk.step());

    for (unsigned i = depth + 1; i-- > 0;) {
        if (types[i] == MSGPACK_OBJECT_MAP)
            line += '}';
        else if (types[i] == MSGPACK_OBJECT_ARRAY)
            line += ']';
    }
}

void print_json(const unsigned char* data, unsigned int length) {
    const Msgpack::Unpacker holder(data, length);
    // Reused across records: a line costs no allocation once it has grown.
    static std::string line;
    line.clear();
    append_json(holder.get_root(), line);
    errno = 0;
    std::cout << line << std::endl;
    if (!std::cout) throw output_error("print_json()", errno);
}
