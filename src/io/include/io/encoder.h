#pragma once

#include <cstddef>
#include <cstdint>

namespace IO {

// A back end in write or append mode: stores the bytes it is given the way
// its format says. One instance per file.
class Encoder {
public:
    virtual ~Encoder() = default;

    // Stores all `length` bytes or throws System::exception in the
    // three-string form, with the back end's own text.
    virtual void write(const unsigned char* buffer, std::size_t length) = 0;

    // A record of `size` bytes, its length field included, begins with the
    // next byte written (IO::File holds writers to that: once a record was
    // announced, every byte written belongs to one). A compressed back end
    // cuts its units only there (see unit_mark::starts_unit()) and puts
    // its format's mark before each unit that so begins with a record;
    // without announcements it writes as it always did. Throws as write().
    virtual void begin_record(std::uint64_t size) { (void)size; }

    // Finishes the data and closes the file once; later calls return true.
    // False when pending output could not be written, with errno telling why
    // where a system call failed.
    virtual bool close() noexcept = 0;
};

}  // namespace IO
