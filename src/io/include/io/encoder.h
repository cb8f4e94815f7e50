#pragma once

#include <cstddef>

namespace IO {

// A back end in write or append mode: stores the bytes it is given the way
// its format says. One instance per file.
class Encoder {
public:
    virtual ~Encoder() = default;

    // Stores all `length` bytes or throws System::exception in the
    // three-string form, with the back end's own text.
    virtual void write(const unsigned char* buffer, std::size_t length) = 0;

    // Finishes the data and closes the file once; later calls return true.
    // False when pending output could not be written, with errno telling why
    // where a system call failed.
    virtual bool close() noexcept = 0;
};

}  // namespace IO
