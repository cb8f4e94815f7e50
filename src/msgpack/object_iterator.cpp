/*
 * Walks an unpacked msgpack tree depth first without recursion, one entry per step(). The position
 * is a container, a pointer to its current entry and that entry's index; the enclosing positions
 * wait in `levels`, a stack whose height is `saved`. The getters read the entry at that position
 * and throw when its type is not the one asked for. The iterator holds pointers into the tree, so
 * the tree must outlive it.
 */
#include "msgpack/object_iterator.h"

#include "msgpack/exception.h"

namespace Msgpack {

namespace {

// Indexed by the numeric value of msgpack_object_type, so the order must follow that enum: FLOAT32
// comes last, away from FLOAT64.
const char* const object_type_names[] = {
    "MSGPACK_OBJECT_NIL",
    "MSGPACK_OBJECT_BOOLEAN",
    "MSGPACK_OBJECT_POSITIVE_INTEGER",
    "MSGPACK_OBJECT_NEGATIVE_INTEGER",
    "MSGPACK_OBJECT_FLOAT64",
    "MSGPACK_OBJECT_STR",
    "MSGPACK_OBJECT_ARRAY",
    "MSGPACK_OBJECT_MAP",
    "MSGPACK_OBJECT_BIN",
    "MSGPACK_OBJECT_EXT",
    "MSGPACK_OBJECT_FLOAT32",
};

std::string type_text(msgpack_object_type type) {
    // Unsigned, so a negative code also fails the one bound check and reads "Unknown".
    const auto code = static_cast<unsigned>(type);
    const char* name = code < sizeof object_type_names / sizeof *object_type_names
                           ? object_type_names[code]
                           : "Unknown";
    return std::string(name) + " (" + std::to_string(static_cast<int>(type)) + ")";
}

bool is_container(const msgpack_object& object) noexcept {
    return object.type == MSGPACK_OBJECT_MAP || object.type == MSGPACK_OBJECT_ARRAY;
}

std::uint32_t size_of(const msgpack_object& object) noexcept {
    if (object.type == MSGPACK_OBJECT_MAP) return object.via.map.size;
    if (object.type == MSGPACK_OBJECT_ARRAY) return object.via.array.size;
    return 0;
}

// Untyped because a map holds key-value pairs and an array plain objects; whoever advances or
// reads the pointer must first check the container's type.
const void* first_entry(const msgpack_object& object) noexcept {
    if (object.type == MSGPACK_OBJECT_MAP) return object.via.map.ptr;
    if (object.type == MSGPACK_OBJECT_ARRAY) return object.via.array.ptr;
    return nullptr;
}

const char* kind_word(const msgpack_object& object) noexcept {
    return object.type == MSGPACK_OBJECT_MAP ? "map" : "array";
}

}  // namespace

Unpacker::Object_iterator::Object_iterator(const msgpack_object& root) noexcept
    : container(&root), element(first_entry(root)), index(0), levels(), saved(0) {}

// For [[1, 2], 3] the calls stop at 1, 2 and 3, then return false. An empty container is entered
// too: that call returns true with no entry to read, and the next one leaves it.
bool Unpacker::Object_iterator::step() {
    if (container == nullptr || !is_container(*container)) return false;

    // Phase A: descend into the current value, or move to its next sibling.
    // An exhausted container (index at its size) goes straight to phase B,
    // which also makes every call after the end return false.
    if (index < size_of(*container)) {
        const msgpack_object& value = *get_value();
        if (is_container(value)) {
            // Checked before anything changes, so the position is still valid after the throw.
            if (get_depth() == max_depth - 1)
                throw System::Msgpack::exception(std::string("Reached max object nesting (") +
                                                 kind_word(*container) + " to " + kind_word(value) +
                                                 ")");
            // Saves the index of the container being entered, not the one after it; phase B adds
            // the 1 on the way back.
            levels[saved++] = Level{container, element, index};
            container = &value;
            element = first_entry(value);
            index = 0;
            return true;
        }
        // After the last entry the index equals the size while `element` stays on that entry, so
        // the index alone tells that the container is exhausted.
        if (++index < size_of(*container)) {
            if (container->type == MSGPACK_OBJECT_MAP)
                element = static_cast<const msgpack_object_kv*>(element) + 1;
            else
                element = static_cast<const msgpack_object*>(element) + 1;
            return true;
        }
    }

    // Phase B: leave exhausted containers until one has a next entry.
    while (saved != 0) {
        const Level& level = levels[--saved];
        container = level.container;
        element = level.element;
        index = level.index + 1;
        if (index < size_of(*container)) {
            if (container->type == MSGPACK_OBJECT_MAP)
                element = static_cast<const msgpack_object_kv*>(element) + 1;
            else
                element = static_cast<const msgpack_object*>(element) + 1;
            return true;
        }
    }
    // The outermost container is current again here, with its index at its size.
    return false;
}

// Gives only the first byte of a str or bin key, so "id" and "if" both give 'i'. Empty keys and
// keys of other types give '?', the same as a key that starts with a question mark.
char Unpacker::Object_iterator::get_key() const {
    if (container == nullptr || container->type != MSGPACK_OBJECT_MAP)
        throw System::Msgpack::exception("get_key() called on a non-map object container of type " +
                                         type_text(get_container_type()));
    if (index >= container->via.map.size)
        throw System::Msgpack::exception("get_key() called on an empty map");
    const msgpack_object& key = static_cast<const msgpack_object_kv*>(element)->key;
    if (key.type == MSGPACK_OBJECT_STR && key.via.str.size > 0) return key.via.str.ptr[0];
    if (key.type == MSGPACK_OBJECT_BIN && key.via.bin.size > 0) return key.via.bin.ptr[0];
    return '?';
}

// The reference points into the tree and is not a copy. Types must match exactly: a FLOAT32 is not
// accepted as a FLOAT64, nor a positive integer as a negative one.
const msgpack_object& Unpacker::Object_iterator::checked(msgpack_object_type type,
                                                         const char* getter) const {
    const msgpack_object* value = get_value();
    if (value == nullptr || value->type != type)
        throw System::Msgpack::exception(std::string(getter) + " called but value is of type " +
                                         type_text(get_value_type()));
    return *value;
}

bool Unpacker::Object_iterator::get_boolean() const {
    return checked(MSGPACK_OBJECT_BOOLEAN, "get_boolean()").via.boolean;
}

std::uint64_t Unpacker::Object_iterator::get_positive_integer() const {
    return checked(MSGPACK_OBJECT_POSITIVE_INTEGER, "get_positive_integer()").via.u64;
}

std::int64_t Unpacker::Object_iterator::get_negative_integer() const {
    return checked(MSGPACK_OBJECT_NEGATIVE_INTEGER, "get_negative_integer()").via.i64;
}

std::string Unpacker::Object_iterator::get_string() const {
    const msgpack_object_str& text = checked(MSGPACK_OBJECT_STR, "get_string()").via.str;
    // Built from the stored size, as msgpack text has no terminator and may contain zero bytes.
    return std::string(text.ptr, text.size);
}

}  // namespace Msgpack
