#pragma once

#include <cstdint>
#include <memory>

#include "io/file.h"
#include "io/record_format.h"

// Reads the next length field into `length`. Returns false when no byte at
// all is left where it would begin (a clean end); a field cut short throws
// IO::exception (is_error 1), as does every read failure.
bool read_length_field(IO::File& file, std::uint32_t& length);

// Reads a payload whose length field is already in. Running out of data here
// is a truncated file, never a clean end: "Read 0B out of <length>B
// requested", is_error 1.
void read_payload(IO::File& file, unsigned char* buffer, std::uint32_t length);

// A buffer of `length` bytes for a payload; throws System::exception "Cannot
// allocate <length>B for a record payload" when memory runs out.
std::unique_ptr<unsigned char[]> allocate_payload(std::uint32_t length);

// Where a record stands in the decompressed record stream of its file.
struct Record_place {
    std::uint64_t index = 0;   // from 0
    std::uint64_t offset = 0;  // of its length field
    std::uint32_t length = 0;  // of its payload
};

// Walks the records of one file, keeping each one's place. After next()
// returns true the caller takes the payload with read_payload() or passes
// it with skip_payload(), exactly once, before the next call to next().
// Failures throw as the free functions above do.
class Record_reader {
public:
    explicit Record_reader(IO::File& file) noexcept : file(file) {}

    Record_reader(const Record_reader&) = delete;
    Record_reader& operator=(const Record_reader&) = delete;

    // Reads the next length field; false at a clean end.
    bool next() {
        place.offset = following;
        if (!read_length_field(file, place.length)) return false;
        place.index = count++;
        following += IO::record::length_size + std::uint64_t{place.length};
        return true;
    }

    const Record_place& get_place() const noexcept { return place; }

    // Reads the payload into `buffer` of at least get_place().length bytes.
    void read_payload(unsigned char* buffer) { ::read_payload(file, buffer, place.length); }

    // Moves past the payload without handing it out.
    void skip_payload();

private:
    IO::File& file;
    Record_place place;
    std::uint64_t count = 0;
    std::uint64_t following = 0;  // offset of the next length field
    // Takes skipped payloads whole, so that a short one reports what a read
    // of it would; grows to the largest skipped payload.
    std::unique_ptr<unsigned char[]> scratch;
    std::uint32_t scratch_size = 0;
};
