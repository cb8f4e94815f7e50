#pragma once

#include <cstddef>
#include <cstdint>

#include "io/exception.h"

namespace IO {

// Where a reader's stored bytes come from: an open descriptor, a pread(2)
// range of one, or memory. Back ends read through this and nothing else, so
// that tests and fuzz targets can hand them bytes without a file.
class Byte_source {
public:
    virtual ~Byte_source() = default;

    // Reads up to `max` bytes into `buffer` and returns how many; 0 only at
    // the end of the data (or with `max` 0). A source over a pipe returns what
    // one read(2) gave, so fewer than `max` says nothing about the end. A
    // failing read throws Read_failure (an IO::exception, is_error 1) with
    // errno's number and text.
    virtual std::size_t read(unsigned char* buffer, std::size_t max) = 0;

    // Bytes handed out (or skipped) so far.
    virtual std::uint64_t get_offset() const noexcept = 0;

    // Moves up to `count` bytes forward without handing them out; returns how
    // many, fewer only at the end of the data. Throws as read() does.
    virtual std::uint64_t skip(std::uint64_t count);

    // A descriptor that poll(2) can wait on before read() would block, or -1
    // when read() never waits for a writer (memory, a regular file).
    virtual int get_descriptor() const noexcept { return -1; }

    // Whether read() would now wait for a writer before it returns, on a
    // source that get_descriptor() cannot tell of (a followed file at its
    // current end); false where it never waits.
    virtual bool would_wait() { return false; }
};

// A failing read(2) or pread(2): "Cannot read [NAME], error <n> (<text>)";
// back ends that have their own texts use `error_number`.
class Read_failure : public IO::exception {
public:
    explicit Read_failure(int error_number);
    ~Read_failure() override;

    int error_number;
};

}  // namespace IO
