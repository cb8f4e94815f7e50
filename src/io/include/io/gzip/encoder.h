#pragma once

#include <zlib.h>

#include <string>

#include "io/encoder.h"
#include "io/mode.h"

namespace IO {
namespace gzip {

// One gzip member written through zlib's gz functions; in append mode a new
// member after the old contents. Failures are thrown as System::exception in
// the three-string form with the error class "IO error".
class Encoder : public IO::Encoder {
public:
    // zlib takes at most INT_MAX bytes a call: larger requests go to it in
    // pieces of this many bytes.
    static constexpr unsigned int default_chunk = 1u << 30;

    // Mode: append "a", write and anything else "w". Throws the open error
    // ("Cannot open [PATH] in <mode>, error <n> (<text>)"). `chunk` (1 to
    // INT_MAX) is the most handed to zlib in one call.
    Encoder(const std::string& path, mode_t mode, unsigned int chunk = default_chunk);
    ~Encoder() override;

    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Compresses all `length` bytes or throws; 0 bytes write nothing.
    void write(const unsigned char* buffer, std::size_t length) override;
    // False when zlib could not finish the file (pending output lost).
    bool close() noexcept override;

private:
    std::string path;
    unsigned int chunk;
    gzFile gzfile;
    bool closed = false;
};

}  // namespace gzip
}  // namespace IO
