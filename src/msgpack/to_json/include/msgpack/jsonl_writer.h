#pragma once

#include <msgpack.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msgpack/limits.h"

namespace Msgpack {

// Renders unpacked MessagePack values as RFC 8259 JSON text in UTF-8, with no
// spaces, one value per call (a JSON Lines record without its newline):
//
//   nil, bool        null, true, false
//   integers         exact decimal, every width
//   float64/float32  the shortest decimal that reads back to the same double
//                    (float) value, laid out as Python's repr() does, always
//                    with a '.' or an exponent; NaN and infinities as null
//   str              a JSON string; bytes that are not UTF-8 become U+FFFD,
//                    one per maximal invalid subsequence
//   bin              "base64:<standard base64 with padding>"
//   ext              "ext:<type>:base64:<data>", type in decimal
//   timestamp        (ext -1 of 4, 8 or 12 bytes, nanoseconds <= 999999999,
//                    year 0000 to 9999) "YYYY-MM-DDTHH:MM:SS[.fraction]Z",
//                    the fraction trimmed of trailing zeros; any other ext -1
//                    is a plain ext
//   array, map       in order, duplicates kept; a key that is not a str is
//                    the JSON string of its own JSON text (1 -> "1"), at
//                    most max_key_nesting such keys inside one another
//
// Walks the value with a stack of its own, so any depth renders without
// recursion. The writer keeps its stack and scratch space from call to call.
class Jsonl_writer {
public:
    // Appends the JSON text of `value`, a tree msgpack-c unpacked (what the
    // tests check the rendering from bytes against), to `line`. Throws
    // System::Msgpack::exception "[Msgpack::Jsonl_writer::append()] - Error:
    // [Input error] - Description: [Map keys that are not strings nest more
    // than 4 deep in one another]", whose text would double at every level;
    // `line` is then as it was.
    void append(const msgpack_object& value, std::string& line);

    // The same text for the first MessagePack value of a payload, rendered
    // straight from its bytes; returns the bytes that value took. A value
    // that does not fill the payload is not rendered: `line` is left as it
    // was and the caller tells the bytes after it. Throws
    // System::Msgpack::exception "Cannot unpack" where Unpacker::unpack()
    // does, and the nesting error above only for a value that fills the
    // payload; `line` is then as it was.
    std::size_t append(const unsigned char* data, std::size_t length, std::string& line);

    static constexpr unsigned max_key_nesting = Msgpack::max_key_nesting;

private:
    struct Frame {
        const msgpack_object* container;
        std::uint32_t index;
        std::uint8_t phase;
        std::size_t key_start;
    };

    // Pushes the frame that writes the entries of a non-empty container.
    void open(const msgpack_object& container);

    std::vector<Frame> stack;
    unsigned keys_open = 0;  // frames whose key's text is being written
    std::string key_text;
};

// Appends `size` bytes of `text` to `line` as a JSON string, as the writer
// quotes a str: bytes that are not UTF-8 become U+FFFD.
void append_json_string(const char* text, std::size_t size, std::string& line);

}  // namespace Msgpack
