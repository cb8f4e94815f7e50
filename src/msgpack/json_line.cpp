#include "msgpack/json_line.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "line_output.h"
#include "msgpack/exception.h"

namespace Msgpack {

namespace {

constexpr unsigned max_depth = 10;  // containers open at once, the root counted

struct Frame {
    const void* next;  // msgpack_object in an array, msgpack_object_kv in a map
    std::uint32_t left;
    bool map;
    bool started;  // an element was written: the next one needs a comma
};

bool is_container(const msgpack_object& object) noexcept {
    return object.type == MSGPACK_OBJECT_MAP || object.type == MSGPACK_OBJECT_ARRAY;
}

// A key's first byte when it is a non-empty str or bin, else '?'.
char key_byte(const msgpack_object& key) noexcept {
    if (key.type == MSGPACK_OBJECT_STR && key.via.str.size > 0) return key.via.str.ptr[0];
    if (key.type == MSGPACK_OBJECT_BIN && key.via.bin.size > 0) return key.via.bin.ptr[0];
    return '?';
}

// Room asked for before each element: a comma, a key of four, an opening
// bracket or 21 characters of value, then up to ten closing brackets.
constexpr std::size_t most = 48;

// Writes a scalar at `end` (at most 21 characters); strings go through `out`.
char* put_scalar(const msgpack_object& value, char* end, Line_output& out) {
    switch (value.type) {
        case MSGPACK_OBJECT_BOOLEAN:
            if (value.via.boolean) {
                std::memcpy(end, "true", 4);
                return end + 4;
            }
            std::memcpy(end, "false", 5);
            return end + 5;
        case MSGPACK_OBJECT_POSITIVE_INTEGER:
            return std::to_chars(end, end + 20, value.via.u64).ptr;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER:
            // The magnitude as unsigned, so INT64_MIN has its digits too.
            *end++ = '-';
            return std::to_chars(end, end + 20, 0 - static_cast<std::uint64_t>(value.via.i64)).ptr;
        case MSGPACK_OBJECT_STR:
            *end++ = '"';
            end = out.append(end, value.via.str.ptr, value.via.str.size);
            end = out.reserve(end, most);
            *end++ = '"';
            return end;
        default:
            // nil, floats, bin and ext print nothing.
            return end;
    }
}

}  // namespace

// The same text as a position-by-position walk with the object iterator
// (an empty container's placeholder prints nothing, so "{}" and "[]"), in
// one pass over msgpack-c's objects with a stack of open containers.
void append_json(const msgpack_object& root, std::string& line) {
    Line_output out(line);
    if (!is_container(root)) {
        out.finish(put_scalar(root, out.reserve(out.start(), most), out));
        return;
    }
    Frame stack[max_depth];
    unsigned open = 0;
    const msgpack_object* value = &root;
    char* end = out.reserve(out.start(), most);
    for (;;) {
        if (value != nullptr) {
            // Open a container.
            if (value->type == MSGPACK_OBJECT_MAP) {
                stack[open++] = Frame{value->via.map.ptr, value->via.map.size, true, false};
                *end++ = '{';
            } else {
                stack[open++] = Frame{value->via.array.ptr, value->via.array.size, false, false};
                *end++ = '[';
            }
        }
        Frame& frame = stack[open - 1];
        if (frame.left == 0) {
            *end++ = frame.map ? '}' : ']';
            if (--open == 0) break;
            value = nullptr;
            continue;
        }
        end = out.reserve(end, most);
        if (frame.started) *end++ = ',';
        frame.started = true;
        const msgpack_object* element;
        if (frame.map) {
            const auto* entry = static_cast<const msgpack_object_kv*>(frame.next);
            frame.next = entry + 1;
            *end++ = '"';
            *end++ = key_byte(entry->key);
            *end++ = '"';
            *end++ = ':';
            element = &entry->val;
        } else {
            element = static_cast<const msgpack_object*>(frame.next);
            frame.next = element + 1;
        }
        --frame.left;
        if (is_container(*element)) {
            if (open == max_depth)
                throw System::Msgpack::exception(
                    std::string("Reached max object nesting (") + (frame.map ? "map" : "array") +
                    " to " + (element->type == MSGPACK_OBJECT_MAP ? "map" : "array") + ")");
            value = element;
            continue;
        }
        end = put_scalar(*element, end, out);
        value = nullptr;
    }
    out.finish(end);
}

}  // namespace Msgpack
