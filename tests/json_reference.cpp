#include "json_reference.h"

#include "msgpack/object_iterator.h"

namespace test {

std::string reference_json(const msgpack_object& root) {
    using Iterator = Msgpack::Unpacker::Object_iterator;
    Iterator walk(root);
    msgpack_object_type types[Iterator::max_depth] = {};
    std::string line;
    unsigned previous = 0;
    unsigned depth = 0;
    do {
        depth = walk.get_depth();
        const msgpack_object_type type = walk.get_container_type();
        if (!line.empty() && depth == previous) {
            line += ',';
        } else if (line.empty() || depth > previous) {
            if (type == MSGPACK_OBJECT_MAP) line += '{';
            if (type == MSGPACK_OBJECT_ARRAY) line += '[';
            types[depth] = type;
        } else {
            for (unsigned i = previous; i > depth; --i)
                line += types[i] == MSGPACK_OBJECT_MAP ? '}' : ']';
        }
        if (!line.empty() && (line.back() == ']' || line.back() == '}')) line += ',';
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
                line += std::to_string(walk.get_positive_integer());
                break;
            case MSGPACK_OBJECT_NEGATIVE_INTEGER:
                line += '-';
                line += std::to_string(0 - static_cast<std::uint64_t>(walk.get_negative_integer()));
                break;
            case MSGPACK_OBJECT_STR:
                line += '"' + walk.get_string() + '"';
                break;
            default:
                break;
        }
        previous = depth;
    } while (walk.step());
    for (unsigned i = depth + 1; i-- > 0;) {
        if (types[i] == MSGPACK_OBJECT_MAP) line += '}';
        if (types[i] == MSGPACK_OBJECT_ARRAY) line += ']';
    }
    return line;
}

}  // namespace test
