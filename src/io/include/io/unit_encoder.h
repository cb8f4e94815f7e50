#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/encoder.h"
#include "io/mode.h"
#include "io/output_file.h"

namespace IO {

// What the encoders that cut their output into units through an Output_file
// (zstd, xz, lz4) share: the checks and failure texts, the unit mark before
// each unit that begins with a record, and close(). Failures are thrown as
// System::exception in the three-string form with the error class "IO error",
// naming "IO::<format>::File::File()" or "IO::<format>::File::write()".
class Unit_encoder : public Encoder {
public:
    // Compresses all `length` bytes or throws "Error during write [<path>]
    // error <text> (<code>)": errno's text and number for a failed write(2),
    // the library's for a failed compression, "file already closed (-1)"
    // after close() or a failure. 0 bytes write nothing.
    void write(const unsigned char* buffer, std::size_t length) final;
    // Ends the open unit where unit_mark::starts_unit() says so, then writes
    // the mark before a new one. Throws as write().
    void begin_record(std::uint64_t size) final;
    // Ends the data (a format's empty unit when nothing was written) and
    // closes once; later calls return true. False when anything of the file
    // could not be written.
    bool close() noexcept final;

protected:
    // Throws the open error: "Cannot open [<path>] in <mode>, error <errno>
    // (<text>)". `format` ("zstd") names the back end in texts; `mark`, of
    // static storage, is written before each unit that begins with a record.
    // `unit` is raised to 1 at least.
    Unit_encoder(const std::string& path, mode_t mode, const char* format,
                 const unsigned char* mark, std::size_t mark_size, std::size_t unit);
    ~Unit_encoder() override;

    Unit_encoder(const Unit_encoder&) = delete;
    Unit_encoder& operator=(const Unit_encoder&) = delete;

    // Throws the write error; the encoder then refuses every later call.
    [[noreturn]] void fail(const std::string& text, long code);
    // Writes `size` bytes to the file, or throws the write error.
    void put(const unsigned char* bytes, std::size_t size);

    // The format's part. encode() gets the bytes of write(), at least one;
    // begin_unit() opens a unit for a record of `size` bytes after its mark;
    // end_unit() ends the open unit; finish() ends the data, false when it
    // cannot be finished. Each throws the write error.
    virtual void encode(const unsigned char* buffer, std::size_t length) = 0;
    virtual void begin_unit(std::uint64_t size) = 0;
    virtual void end_unit() = 0;
    virtual bool finish() = 0;

    Output_file file;
    const std::size_t unit;
    bool records = false;    // records are announced
    bool in_unit = false;    // a unit is open
    std::uint64_t held = 0;  // bytes in it

private:
    const char* const format;
    const unsigned char* const mark;
    const std::size_t mark_size;
    bool failed = false;
    bool closed = false;
};

}  // namespace IO
