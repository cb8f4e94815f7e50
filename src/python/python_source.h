#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/byte_source.h"

// The bytes of a Python stream (a binary file object without a descriptor,
// io.BytesIO, anything with readinto() or read()), for IO::File. Called with
// the GIL released; it takes the GIL only around the stream's own call.
// It may be destroyed without the GIL (a failed opening). Not thread-safe: decode on the caller's
// thread (one thread) so that no other thread waits for the GIL.
class Python_source : public IO::Byte_source {
public:
    // `failure` receives the exception the stream raised, which read() then
    // reports as IO::Read_failure (EIO), so that the caller raises the
    // stream's own exception rather than that text.
    Python_source(pybind11::object stream, std::shared_ptr<pybind11::object> failure);
    ~Python_source() override;

    // Throws IO::Read_failure(EIO) when the stream raises or breaks its
    // contract (more bytes than asked for, None from a non-blocking stream,
    // something other than bytes).
    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return offset; }

private:
    std::size_t call(unsigned char* buffer, std::size_t max);

    pybind11::object stream;
    std::shared_ptr<pybind11::object> failure;
    bool into;  // the stream has readinto()
    std::uint64_t offset = 0;
};
