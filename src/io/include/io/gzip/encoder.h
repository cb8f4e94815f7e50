#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "io/encoder.h"
#include "io/mode.h"

namespace IO {
namespace gzip {

// gzip members written through zlib's gz functions; in append mode after the
// old contents. Without records announced, the file is one member. With
// records announced (begin_record()), a member ends only where a record
// begins (see unit_mark::starts_unit()); a member's start needs no mark, as
// readers trust every member to begin with a record. Failures are thrown as
// System::exception in the three-string form with the error class "IO
// error".
class Encoder : public IO::Encoder {
public:
    // zlib takes at most INT_MAX bytes a call: larger requests go to it in
    // pieces of this many bytes.
    static constexpr unsigned int default_chunk = 1u << 30;
    static constexpr std::size_t unit_input = 4u << 20;

    // Mode: append "a", write and anything else "w". Throws the open error
    // ("Cannot open [PATH] in <mode>, error <n> (<text>)"). `chunk` (1 to
    // INT_MAX) is the most handed to zlib in one call; `unit` (at least 1)
    // replaces unit_input, for tests. `level` (1 to 9) replaces zlib's
    // default, 6.
    Encoder(const std::string& path, mode_t mode, unsigned int chunk = default_chunk,
            std::size_t unit = unit_input, std::optional<int> level = std::nullopt);
    ~Encoder() override;

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses all `length` bytes or throws; 0 bytes write nothing.
    void write(const unsigned char* buffer, std::size_t length) override;
    void begin_record(std::uint64_t size) override;
    // False when zlib could not finish the file (pending output lost).
    bool close() noexcept override;

private:
    [[noreturn]] void fail();

    std::string path;
    unsigned int chunk;
    std::size_t unit;
    std::uint64_t held = 0;  // bytes in the member
    gzFile gzfile;
    bool closed = false;
};

}  // namespace gzip
}  // namespace IO
