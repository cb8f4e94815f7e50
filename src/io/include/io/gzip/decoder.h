#pragma once

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "io/byte_source.h"
#include "io/decoder.h"

namespace IO {
namespace gzip {

// gzip members back to back, inflated with zlib as one stream. After a
// member's end a further one begins only where the gzip magic follows;
// anything else after it is ignored, as zlib's gz functions do. Data that does
// not begin with the magic (an empty file included) is damaged.
//
// Failures are thrown as System::exception("IO::gzip::File::read()", "IO
// error", "Cannot read the amount of data requested. Read <n>B out of <m>B
// requested. Error gz: <text> (<code>)"), where <text> is "<name>: " and
// zlib's message, and <n> the bytes delivered, 0 when zlib refused the data
// or reading failed. Data ending inside a request has the text "" and code 0.
class Decoder : public IO::Decoder {
public:
    // Reads `source`, which must outlive this object; `name` is the file as
    // messages name it.
    Decoder(Byte_source& source, const std::string& name);
    ~Decoder() override;

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    std::size_t read(unsigned char* buffer, std::size_t length) override;
    // Stored bytes inflate has taken so far.
    std::uint64_t get_input_offset() const noexcept override {
        return consumed.load(std::memory_order_relaxed);
    }

private:
    [[noreturn]] void fail(std::size_t got, std::size_t length, const std::string& text, int code);
    // Reads more stored bytes after those inflate has not taken yet; false at
    // the end of the data.
    bool fill();
    // At a member's end: true when another member follows.
    bool next_member();
    void count() noexcept;

    Byte_source& source;
    std::string name;
    std::unique_ptr<unsigned char[]> input;
    z_stream stream{};
    bool open = false;
    bool started = false;
    bool member_ended = false;
    bool finished = false;
    std::atomic<std::uint64_t> consumed{0};
};

}  // namespace gzip
}  // namespace IO
