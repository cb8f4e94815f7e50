#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "msgpack/limits.h"

namespace Msgpack {

// Packs one JSON text (a JSON Lines record) into one MessagePack value with
// the inverse of Jsonl_writer:
//
//   null, true, false    nil, true, false
//   integer              the smallest int format: non-negative as unsigned,
//                        negative as signed; beyond 64 bits an error
//   number with a fraction or an exponent
//                        float64 (read exactly; one too large for a double is
//                        an error, one too small is 0 or subnormal)
//   string               str, except that "base64:<data>" becomes bin and
//                        "ext:<type>:base64:<data>" ext, when <type> is a
//                        decimal from -128 to 127 and <data> standard base64
//                        with padding, both as Jsonl_writer writes them; any
//                        other string stays str: a timestamp's text, and the
//                        ext form of an ext -1 that Jsonl_writer would print
//                        as a date, among them
//   array                array
//   object               map with str keys, in input order, duplicates kept
//
// The text must be RFC 8259 JSON in UTF-8 with exactly one value, at most 32
// containers deep (as deep as msgpack-c's decoder reads). The reader keeps
// its parsers and buffers from call to call.
//
// Two readings: a quick one (simdjson's structural index) takes the texts it
// packs exactly as the other would; the exact one (RapidJSON) reads the rest
// and names every refusal.
class Jsonl_reader {
public:
    // Tests compare the quick reading with the exact one alone.
    enum class Reading { quick_first, exact_only };

    explicit Jsonl_reader(Reading reading = Reading::quick_first);
    ~Jsonl_reader();

    Jsonl_reader(const Jsonl_reader&) = delete;
    Jsonl_reader& operator=(const Jsonl_reader&) = delete;

    // Appends the MessagePack value of the JSON text in `text` to `out`.
    // May parse in place: `text` can be left changed. Throws
    // System::Msgpack::exception "[Msgpack::Jsonl_reader::pack()] - Error:
    // [Input error] - Description: [Line <line>, column <c>: <reason>]", the
    // column counting bytes from 1, for an empty or invalid text; `out` is
    // then unchanged.
    void pack(std::string& text, unsigned long long line, std::string& out);

    // The same for the `size` bytes at `text`, of which `padding` more are
    // readable and writable after the end (a block of lines read at once);
    // returns the value's bytes, which stay the reader's and valid until the
    // next call.
    std::string_view pack(char* text, std::size_t size, unsigned long long line);

    // The lines that the next calls of pack(char*, ...) bring, in order:
    // `size` bytes of whole lines, each ended by '\n', `padding` readable
    // bytes after them, all left as they are until the last of them is packed
    // or read_ahead() is called again (null `lines` for none). The quick
    // reading then indexes many lines in one pass.
    void read_ahead(const char* lines, std::size_t size);

    static constexpr unsigned max_depth = max_json_nesting;
    static constexpr std::size_t padding = 64;

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace Msgpack
