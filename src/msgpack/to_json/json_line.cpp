#include "msgpack/json_line.h"

#include <cstdint>
#include <cstring>

#include "line_output.h"
#include "msgpack/exception.h"
#include "msgpack/item_walk.h"

namespace Msgpack {

namespace {

// Indexed by [the enclosing container is a map][the refused one is a map].
const char* const nesting_texts[2][2] = {
    {"Reached max object nesting (array to array)", "Reached max object nesting (array to map)"},
    {"Reached max object nesting (map to array)", "Reached max object nesting (map to map)"}};

// Room asked for before each item: a key of four, an opening bracket or 21
// characters of value, then up to ten closing brackets and a comma.
constexpr std::size_t most = 48;

[[noreturn]] void cannot_unpack() {
    throw System::Msgpack::exception("Cannot unpack");
}

}  // namespace

// The text of a position-by-position walk with the object iterator (an empty
// container's placeholder prints nothing, so "{}" and "[]"), in one pass over
// the bytes. Only the containers written are held open: a key that is a
// container is read whole and printed as '?', and a descent past the limit
// fails once the whole value is known to unpack.
void append_json(const unsigned char* data, std::size_t length, std::string& line) {
    using payload::Item_walk;
    using payload::Type;
    Item_walk walk;
    Line_output out(line);
    char* end = out.start();
    const unsigned char* at = data;
    const unsigned char* const stop = data + length;
    for (;;) {
        end = out.reserve(end, most);
        payload::Item item;
        const unsigned char* next = payload::read_item(at, stop, item);
        if (next == nullptr) cannot_unpack();
        if (walk.at_key()) {
            char key = '?';
            if ((item.type == Type::str || item.type == Type::bin) && item.size != 0)
                key = static_cast<char>(item.data[0]);
            // A key that is a container is read whole, within the containers around it.
            if ((next = walk.pass(item, next, stop)) == nullptr) cannot_unpack();
            end[0] = '"';
            end[1] = key;
            end[2] = '"';
            end[3] = ':';
            end += 4;
            walk.end_key();
            at = next;
            continue;
        }
        at = next;
        switch (item.type) {
            case Type::boolean:
                if (item.boolean) {
                    std::memcpy(end, "true", 4);
                    end += 4;
                } else {
                    std::memcpy(end, "false", 5);
                    end += 5;
                }
                break;
            case Type::positive:
                end = write_decimal(end, item.positive);
                break;
            case Type::negative:
                // The magnitude as unsigned, so INT64_MIN has its digits too.
                *end++ = '-';
                end = write_decimal(end, 0 - static_cast<std::uint64_t>(item.negative));
                break;
            case Type::str:
                *end++ = '"';
                end = out.append(end, reinterpret_cast<const char*>(item.data), item.size);
                end = out.reserve(end, most);
                *end++ = '"';
                break;
            case Type::array:
            case Type::map: {
                const bool map = item.type == Type::map;
                if (walk.get_open() == max_object_nesting) {
                    // The descent fails only once the whole value is known to unpack.
                    const bool outer_map = walk.in_map();
                    if (walk.finish(item, at, stop) == nullptr) cannot_unpack();
                    throw System::Msgpack::exception(nesting_texts[outer_map][map]);
                }
                *end++ = map ? '{' : '[';
                // Below max_object_nesting a container is never refused.
                if (walk.enter(item) == Item_walk::Enter::opened) continue;
                *end++ = map ? '}' : ']';
                break;
            }
            default:
                // nil, floats, bin and ext print nothing.
                break;
        }
        // An item is complete: it counts in its container, which may end.
        for (;;) {
            if (walk.get_open() == 0) {
                out.finish(end);
                return;
            }
            // Keys were ended where they were read.
            if (walk.end_entry() == Item_walk::End::entry) {
                *end++ = ',';
                break;
            }
            *end++ = walk.closed_map() ? '}' : ']';
        }
    }
}

}  // namespace Msgpack
