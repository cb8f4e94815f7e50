#include "tool/print_json.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>

#include "msgpack/object_iterator.h"
#include "msgpack/unpacker.h"
#include "tool/output_error.h"


void append_json(const msgpack_object& root, std::string& line) {
    using Iterator = Msgpack::Unpacker::Object_iterator;
    Iterator walk(root);
    msgpack_object_type types[Iterator::max_depth] = {};
    const std::size_t start = line.size();
    unsigned previous = 0;
    unsigned depth = 0;
    // Each position's punctuation, key and scalar are gathered here first, so
    // the line grows by one append per position (and the bytes of a string).
    // At most 9 closers, a comma, a key of 4 and 21 characters of value.
    char piece[48];
    do {
        char* end = piece;
        depth = walk.get_depth();
        const msgpack_object_type type = walk.get_container_type();
        const bool first = line.size() == start;
        if (!first && depth == previous) {
            *end++ = ',';
        } else if (first || depth > previous) {
            if (type == MSGPACK_OBJECT_MAP)
                *end++ = '{';
            else if (type == MSGPACK_OBJECT_ARRAY)
                *end++ = '[';
            types[depth] = type;
        } else {
            for (unsigned i = previous; i > depth; --i) *end++ = types[i] == MSGPACK_OBJECT_MAP ? '}' : ']';
        }
        // Separates a container just closed from the element after it.
        const char last = end != piece ? end[-1] : first ? '\0' : line.back();
        if (last == ']' || last == '}') *end++ = ',';

        if (type == MSGPACK_OBJECT_MAP && walk.get_container_size() > 0) {
            *end++ = '"';
            *end++ = walk.get_key();
            *end++ = '"';
            *end++ = ':';
        }
        switch (walk.get_value_type()) {
            case MSGPACK_OBJECT_BOOLEAN:
                if (walk.get_boolean()) {
                    std::memcpy(end, "true", 4);
                    end += 4;
                } else {
                    std::memcpy(end, "false", 5);
                    end += 5;
                }
                break;
            case MSGPACK_OBJECT_POSITIVE_INTEGER:
                end = std::to_chars(end, piece + sizeof piece, walk.get_positive_integer()).ptr;
                break;
            case MSGPACK_OBJECT_NEGATIVE_INTEGER: {
                // The magnitude as unsigned, so INT64_MIN has its digits too.
                const std::int64_t value = walk.get_negative_integer();
                *end++ = '-';
                end = std::to_chars(end, piece + sizeof piece, 0 - static_cast<std::uint64_t>(value)).ptr;
                break;
            }
            case MSGPACK_OBJECT_STR: {
                const msgpack_object_str& text = walk.get_string_view();
                *end++ = '"';
                line.append(piece, static_cast<std::size_t>(end - piece));
                line.append(text.ptr, text.size);
                end = piece;
                *end++ = '"';
                break;
            }
            default:
                break;
        }
        line.append(piece, static_cast<std::size_t>(end - piece));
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
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
