#pragma once

// How deep MessagePack values nest, for every walk, renderer and packer: each
// limit is defined here alone, and where two must agree a static_assert says so.

namespace Msgpack {

// Containers open at once that msgpack-c's unpacker takes (its
// MSGPACK_EMBED_STACK_SIZE): one more is refused, whatever its size. Every
// walk over bytes accepts exactly what Unpacker accepts.
constexpr unsigned max_open_containers = 32;

// Containers Unpacker::Object_iterator and the JSON-like rendering descend
// into, the root counted; the eleventh is "Reached max object nesting".
constexpr unsigned max_object_nesting = 10;

// Map keys that are not str, inside one another, that JSON Lines quotes: each
// level doubles the quotes and backslashes of the text inside it.
constexpr unsigned max_key_nesting = 4;

// Arrays and objects inside one another that the JSON Lines reader packs:
// what it writes must unpack again.
constexpr unsigned max_json_nesting = 32;

static_assert(max_object_nesting <= max_open_containers,
              "the JSON-like rendering walks only values that unpack");
static_assert(max_key_nesting < max_open_containers, "a key nests inside a map");
static_assert(max_json_nesting <= max_open_containers, "packed JSON unpacks again");

}  // namespace Msgpack
