#pragma once

#include <msgpack.h>

#include <cstdint>
#include <string>

#include "msgpack/limits.h"
#include "msgpack/unpacker.h"

namespace Msgpack {

// Walks one unpacked value depth-first in pre-order, one position per step(),
// without recursion or allocation. Holds pointers into a tree it does not own:
// the tree must outlive the iterator. A copy is an independent walker from
// the same position.
//
// Positions: a scalar root is its own single position; a map entry reports the
// type of its value; an empty map or array holds one placeholder position
// (NIL). At most ten containers nest, the root counted; step() refuses the
// eleventh with "Reached max object nesting (<outer> to <inner>)".
class Unpacker::Object_iterator {
public:
    static constexpr unsigned max_depth = max_object_nesting;

    explicit Object_iterator(const msgpack_object& root) noexcept;

    // Moves to the next position: true when there is one, false when the walk
    // is over (and again on every later call). On the nesting error the
    // iterator stays where it was.
    bool step();

    msgpack_object_type get_value_type() const noexcept {
        const msgpack_object* value = get_value();
        return value == nullptr ? MSGPACK_OBJECT_NIL : value->type;
    }
    // Saved levels: 0 while the current container is the root.
    unsigned get_depth() const noexcept { return saved; }
    // The current container's type; NIL when there is none.
    msgpack_object_type get_container_type() const noexcept {
        return container == nullptr ? MSGPACK_OBJECT_NIL : container->type;
    }
    // Entries of the current container when it is a map or array, else 0.
    std::uint32_t get_container_size() const noexcept {
        if (container == nullptr) return 0;
        if (container->type == MSGPACK_OBJECT_MAP) return container->via.map.size;
        if (container->type == MSGPACK_OBJECT_ARRAY) return container->via.array.size;
        return 0;
    }

    // The value at the current position (a map entry's value), or null at the
    // placeholder inside an empty container and where there is no object.
    // For readers that switch on the type themselves; valid while the tree lives.
    const msgpack_object* get_value() const noexcept {
        if (container == nullptr) return nullptr;
        if (container->type == MSGPACK_OBJECT_MAP)
            return index < container->via.map.size
                       ? &static_cast<const msgpack_object_kv*>(element)->val
                       : nullptr;
        if (container->type == MSGPACK_OBJECT_ARRAY)
            return index < container->via.array.size ? static_cast<const msgpack_object*>(element)
                                                     : nullptr;
        return container;
    }

    // First byte of the current entry's key when the key is a non-empty string
    // (or bin); '?' for any other key (integer, empty string, nil, ...), so no
    // byte outside the key is read. Throws when the container is not a map,
    // or at the placeholder inside an empty map.
    char get_key() const;

    // The current value; each throws when it is of another type.
    bool get_boolean() const;
    std::uint64_t get_positive_integer() const;
    std::int64_t get_negative_integer() const;
    std::string get_string() const;

private:
    struct Level {
        const msgpack_object* container;
        const void* element;
        std::uint64_t index;
    };

    const msgpack_object& checked(msgpack_object_type type, const char* getter) const;

    const msgpack_object* container;
    const void* element;  // msgpack_object in an array, msgpack_object_kv in a map
    std::uint64_t index;
    Level levels[max_depth];
    unsigned saved;  // levels in use: an index, so that a copy walks on its own
};

}  // namespace Msgpack
