#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/exception.h"
#include "io/file.h"
#include "msgpack/exception.h"
#include "records/record_format.h"
#include "records/record_place.h"
#include "system/exception.h"

namespace Records {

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

// A payload buffer reused from record to record, grown to the largest
// payload it held.
class Payload_buffer {
public:
    // Room for `length` bytes; allocate_payload()'s failure when it cannot grow.
    unsigned char* reserve(std::uint32_t length) {
        if (length > size) {
            bytes.reset();
            size = 0;
            bytes = allocate_payload(length);
            size = length;
        }
        return bytes.get();
    }

private:
    std::unique_ptr<unsigned char[]> bytes;
    std::uint32_t size = 0;
};

// Walks the records of one file, keeping each one's place. After next()
// returns true the caller takes the payload with read_payload() or passes
// it with skip_payload(), exactly once, before the next call to next().
// Failures throw as the free functions above do; placed() adds where.
class Record_reader {
public:
    // The file is read from its start.
    explicit Record_reader(IO::File& file) noexcept
        : file(file), plain_size(file.is_plain() ? file.get_input_size() : 0) {}

    Record_reader(const Record_reader&) = delete;
    Record_reader& operator=(const Record_reader&) = delete;

    // Places name the file too: for runs over several files.
    void set_naming(bool on) noexcept { naming = on; }

    // Reads the next length field; false at a clean end. A plain regular
    // file too short for the payload is a truncated file, reported here as
    // reading the payload would report it ("Read <n>B out of <length>B
    // requested", is_error 1), before anything is allocated for it.
    bool next() {
        place.offset = following;
        place.index = count;
        if (!read_length_field(file, place.length)) return false;
        ++count;
        following += length_size + std::uint64_t{place.length};
        if (following > plain_size && plain_size != 0) past_the_end();
        return true;
    }

    // Runs `work`, which reads and renders this reader's records. A read
    // failure (IO::exception, is_error 1) or a payload that cannot be
    // rendered (System::Msgpack::exception) leaves as the same type with
    // where() appended to its text.
    template <class Work>
    void placed(Work&& work) {
        try {
            work();
        } catch (const IO::exception& error) {
            if (error.is_error == 0) throw;
            throw IO::exception(error.what() + where(), 1);
        } catch (const System::Msgpack::exception& error) {
            throw System::Msgpack::exception(error.what() + where());
        }
    }

    // The record being read: " (record <index> at offset <offset>)", or
    // " (record <index> at offset <offset> in [<name>])" when naming. For a
    // first record of a plain file announcing more than the file holds
    // while its first bytes are a compression's magic, a hint follows:
    // "; the data looks like gzip: name the file .gz or use -F gz".
    std::string where() const;

    const Record_place& get_place() const noexcept { return place; }

    // Reads the payload into `buffer` of at least get_place().length bytes.
    void read_payload(unsigned char* buffer) { Records::read_payload(file, buffer, place.length); }

    // The payload: in place where the file's buffer holds it whole (no copy),
    // in `buffer` otherwise. Valid until the next read.
    const unsigned char* take_payload(Payload_buffer& buffer) {
        const unsigned char* in_place = file.read_in_place(place.length);
        if (in_place != nullptr) return in_place;
        unsigned char* to = payload_room([&] { return buffer.reserve(place.length); });
        read_payload(to);
        return to;
    }

    // Moves past the payload without handing it out.
    void skip_payload();

    // Room for the payload from `allocate`, which throws allocate_payload()'s
    // failure when memory runs out; then unallocated() says why.
    template <class Allocate>
    unsigned char* payload_room(Allocate&& allocate) {
        try {
            return allocate();
        } catch (const System::exception&) {
            unallocated();
        }
    }

    // After memory for the payload ran out: passes over the payload to learn
    // whether it is all there. Throws the truncated file's failure when the
    // data ends inside it (IO::exception, is_error 1: "Cannot read the amount
    // of data requested. Read <n>B out of <length>B requested"),
    // allocate_payload()'s otherwise.
    [[noreturn]] void unallocated();

private:
    [[noreturn]] void past_the_end() const;

    IO::File& file;
    std::uint64_t plain_size;  // of a plain regular file; 0 otherwise
    Record_place place;
    std::uint64_t count = 0;
    std::uint64_t following = 0;  // offset of the next length field
    bool naming = false;
    // Takes skipped payloads whole, so that a short one reports what a read
    // of it would.
    Payload_buffer scratch;
};

}  // namespace Records
