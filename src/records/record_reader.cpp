#include "records/record_reader.h"

#include <new>
#include <string>

#include "io/back_end.h"
#include "io/exception.h"
#include "records/record_format.h"
#include "system/exception.h"

namespace Records {

bool read_length_field(IO::File& file, std::uint32_t& length) {
    unsigned char field[length_size] = {};
    try {
        file.read(field, sizeof field);
    } catch (const IO::exception& error) {
        if (error.is_error == 0) return false;
        throw;
    }
    length = decode_length(field);
    return true;
}

namespace {

// A payload of `length` bytes of which the data holds `got`.
IO::exception truncated(std::uint64_t got, std::uint32_t length) {
    return IO::exception("IO::File::read()", "IO error",
                         "Cannot read the amount of data requested. Read " + std::to_string(got) +
                             "B out of " + std::to_string(length) + "B requested",
                         1);
}

// Running out of data inside a payload is a truncated file, never a clean end.
template <class Move>
void within_payload(std::uint32_t length, Move&& move) {
    try {
        move();
    } catch (const IO::exception& error) {
        if (error.is_error != 0) throw;
        throw truncated(0, length);
    }
}

System::exception no_memory(std::uint32_t length) {
    return System::exception(
        "dump_records()", "Memory error",
        "Cannot allocate " + std::to_string(length) + "B for a record payload");
}

}  // namespace

void read_payload(IO::File& file, unsigned char* buffer, std::uint32_t length) {
    within_payload(length, [&] { file.read(buffer, length); });
}

std::unique_ptr<unsigned char[]> allocate_payload(std::uint32_t length) {
    try {
        return std::unique_ptr<unsigned char[]>(new unsigned char[length]);
    } catch (const std::bad_alloc&) {
        throw no_memory(length);
    }
}

void Record_reader::past_the_end() const {
    const std::uint64_t start = place.offset + length_size;
    throw truncated(plain_size > start ? plain_size - start : 0, place.length);
}

// Plain data is passed over unread; a compressed payload is decoded into a
// reused buffer, so that a short one reports what reading it would.
void Record_reader::skip_payload() {
    if (file.is_plain()) {
        within_payload(place.length, [&] { file.skip(place.length); });
        return;
    }
    Records::read_payload(file, payload_room([&] { return scratch.reserve(place.length); }),
                          place.length);
}

// The data, not the memory, fails where it ends inside the payload.
void Record_reader::unallocated() {
    within_payload(place.length, [&] { file.skip(place.length); });
    throw no_memory(place.length);
}

std::string Record_reader::where() const {
    std::string text = place_text(place, naming ? &file.get_name() : nullptr);
    if (place.index != 0 || !file.is_plain()) return text;
    // A file that can hold the record is not this mistake.
    const std::uint64_t size = file.get_input_size();
    if (size != 0 && place.length <= size) return text;
    unsigned char field[length_size];
    encode_length(place.length, field);
    const IO::Compression* compression = IO::detect_compression(field, sizeof field);
    if (compression != nullptr)
        text += std::string("; the data looks like ") + compression->name + ": name the file ." +
                compression->suffix + " or use -F " + compression->suffix;
    return text;
}

}  // namespace Records
