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
    // A line may hold up to `max_length` bytes (the format's limit on a
    // record; tests lower it).
    Line_buffer(Input& in, Msgpack::Jsonl_reader& reader, std::uint64_t max_length);

    Line_buffer(const Line_buffer&) = delete;
    Line_buffer& operator=(const Line_buffer&) = delete;

    // The next line without its '\n' (a last line without one counts), with
    // `Jsonl_reader::padding` writable bytes after it; it stays in place
    // until the next call. False at the end of the input.
    //
    // A line that shows before its end that it is no JSON text, by a control
    // byte other than tab and CR or by a first byte after the blanks that no
    // JSON value begins with, comes as far as it has been read, as the last
    // line: packing it gives the refusal of its first fault, without waiting
    // for the rest.
    //
    // Throws System::exception "[pack_jsonl()] - Error: [Input error] -
    // Description: [Line <n> is longer than <max_length> bytes]" as soon as a
    // line has more bytes, and "[pack_jsonl()] - Error: [IO error] -
    // Description: [Cannot read standard input]" when reading fails;
    // std::bad_alloc when the buffer cannot grow.
    bool next(char*& line, std::size_t& size);

    // The number of the last line given, from 1; 0 before the first.
    unsigned long long get_number() const noexcept { return number; }

    // Bytes searched for line ends so far: at most twice the bytes read.
    std::uint64_t get_searched() const noexcept { return searched; }

private:
    struct Free {
        void operator()(char* block) const noexcept;
    };

    [[noreturn]] void refuse_longer() const;
    bool may_be_json();
    void fill();
    void resize(std::size_t wanted);

    Input& in;
    Msgpack::Jsonl_reader& reader;
    std::uint64_t max_length;
    std::unique_ptr<char, Free> bytes;  // from malloc(), grown by realloc()
    std::size_t capacity = 0;           // of lines; `padding` more follow
    std::size_t begin = 0;              // of the next line
    std::size_t scanned = 0;            // up to here no '\n' after `begin`
    std::size_t checked = 0;            // up to here the next line may be JSON
    bool blank = true;                  // nothing but blanks from `begin` to `checked`
    std::size_t end = 0;                // of the bytes read
    bool ended = false;
    unsigned long long number = 0;
    std::uint64_t searched = 0;
};
