#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "msgpack/jsonl_reader.h"
#include "recpack/input.h"

// The lines of JSON input, read in blocks and used where they lie; a line
// longer than the buffer makes it grow, and it stays that large. The reader
// learns each block's whole lines before they come (Jsonl_reader::
// read_ahead()). Both `in` and `reader` stay the caller's and must outlive
// the buffer.
class Line_buffer {
public:
    Line_buffer(Input& in, Msgpack::Jsonl_reader& reader);

    Line_buffer(const Line_buffer&) = delete;
    Line_buffer& operator=(const Line_buffer&) = delete;

    // The next line without its '\n' (a last line without one counts), with
    // `Jsonl_reader::padding` writable bytes after it; it stays in place
    // until the next call. False at the end of the input. Throws
    // System::exception "[pack_jsonl()] - Error: [IO error] - Description:
    // [Cannot read standard input]" when reading fails.
    bool next(char*& line, std::size_t& size);

    // Bytes searched for line ends so far.
    std::uint64_t get_searched() const noexcept { return searched; }

private:
    void fill();
    void resize(std::size_t wanted);

    Input& in;
    Msgpack::Jsonl_reader& reader;
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;  // of lines; `padding` more follow
    std::size_t begin = 0;     // of the next line
    std::size_t scanned = 0;   // up to here no '\n' after `begin`
    std::size_t end = 0;       // of the bytes read
    bool ended = false;
    std::uint64_t searched = 0;
};
