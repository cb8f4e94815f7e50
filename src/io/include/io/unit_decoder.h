#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/byte_source.h"
#include "io/decoder.h"
#include "io/held_output.h"
#include "io/source_buffer.h"

namespace IO {

// What the zstd, xz and lz4 readers share: the request loop over decoded
// units held until their check passed, and the texts of its failures:
//   "Cannot read the amount of data requested. Read <n>B out of <m>B
//    requested. Error <format>: <text> (<code>)"
// for damage, a failed check or data cut inside a unit, and
//   "Could not read the amount of data requested because EOF reached. Read
//    <n>B out of <m>B requested"
// when the data ended cleanly between units inside a request. <n> counts
// the bytes delivered before the failure, all of them checked.
class Unit_decoder : public Decoder {
public:
    // The largest unit whose output is held for its check: beyond it, the
    // unit's bytes are delivered as they decode (its check still fails the
    // reading at its end).
    static constexpr std::size_t hold_limit = 32u << 20;

    std::size_t read(unsigned char* buffer, std::size_t length) final;
    std::uint64_t get_input_offset() const noexcept final { return input.get_consumed(); }

protected:
    // `operation` names the failing call in messages ("IO::zstd::File::read()"),
    // `format` the library ("zstd"); both are string literals.
    Unit_decoder(Byte_source& source, const char* operation, const char* format);

    // Decodes further, releasing checked bytes to `output`; false once the
    // data ended cleanly between units. Failures call fail().
    virtual bool advance() = 0;

    [[noreturn]] void fail(const std::string& text, long code) const;

    Source_buffer input;
    Held_output output;

private:
    struct Failure;

    const char* operation;
    const char* format;
    bool finished = false;
};

}  // namespace IO
