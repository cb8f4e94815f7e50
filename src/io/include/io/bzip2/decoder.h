#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "io/byte_source.h"
#include "io/decoder.h"
#include "io/held_output.h"

namespace IO {
namespace bzip2 {

class Pipeline;
class Reader;

// bzip2 streams back to back, delivered as one sequence: blocks decode on
// several threads and a block's bytes are handed out only once they passed
// its CRC check (see Reader). Bytes after the last stream are read as a
// further stream, so trailing garbage is an error.
//
// Failures are thrown as System::exception("IO::bzip2::File::read()", "IO
// error", ...): "Could not read the amount of data requested because EOF
// reached. Read <n>B out of <m>B requested" for data ending cleanly inside a
// request; "Cannot read the amount of data requested. Read <n>B out of <m>B
// requested. Error bz2: <code text>", where <n> counts the bytes delivered in
// whole steps of 5000 (libbz2's read size) before the step that failed; and
// "Cannot read the next stream. Error bz2: -6: BZ_IO_ERROR" when reading
// failed where a stream would begin.
//
// Salvaging, only read errors and the lack of memory throw (with the same
// texts); damage becomes a gap (see Reader), with these reasons: "bad block
// CRC", "damaged block", "data ends inside a block", "damaged stream header",
// "data ends inside a stream header", "bad stream CRC", "data ends inside a
// stream", "bytes after the last stream that are not a stream". In a marked
// file (see unit_mark.h) a stream's bytes are held until it ended, up to
// Unit_decoder::hold_limit, and a gap that discards them starts at the
// stream's start. With unverified delivery, the output of the block whose
// CRC failed where a gap begins (and a marked file's stream held so far) is
// delivered just before the gap.
class Decoder : public IO::Decoder {
public:
    // Reads `source`, which must outlive this object.
    explicit Decoder(Byte_source& source);
    // Stops the threads.
    ~Decoder() override;

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    std::size_t read(unsigned char* buffer, std::size_t length) override;
    const unsigned char* view(std::size_t length) noexcept override;
    // Up to the end of the block whose bytes are being delivered.
    std::uint64_t get_input_offset() const noexcept override {
        return input.load(std::memory_order_relaxed);
    }
    // How many threads decode blocks (default 1); 0 decodes on the caller's
    // thread, with no thread at all. Takes effect at the first read.
    void set_threads(unsigned count) noexcept override { threads = count; }
    bool set_salvage(bool deliver_unverified) noexcept override;
    // Tells each stream's start after the first (a fresh decoder starts
    // there: bzip2 streams depend on nothing before them).
    bool set_unit_listener(Unit_listener* to) noexcept override {
        listener = to;
        return true;
    }
    // Goes on inside a stream at a block's magic (see Resume_point).
    bool resume_inside(const Resume_point& point) override;
    bool take_gap(Gap& gap) override;
    std::uint64_t get_unverified_from() const noexcept override { return unverified_from; }
    std::uint64_t get_dropped() const noexcept override { return dropped; }

private:
    [[noreturn]] void fail_read(const std::string& description);
    std::size_t read_salvaging(unsigned char* buffer, std::size_t length);
    void start_reading();
    void stop() noexcept;

    Byte_source& source;
    bool finished = false;
    unsigned threads = 1;
    bool salvage = false;
    bool unverified = false;      // salvage delivers the output of a block that failed its CRC
    std::uint64_t delivered = 0;  // salvage: bytes read() returned
    std::uint64_t unverified_from = no_unverified;
    std::uint64_t dropped = 0;  // strict: the failed block's bytes
    bool has_gap = false;
    Gap gap;
    // Salvaging: checked bytes, held back while a marked file's stream runs.
    Held_output output;
    std::uint64_t unit_from = 0;  // where the stream they belong to starts
    bool gap_follows = false;     // the gap comes once `output` is taken
    std::atomic<std::uint64_t> input{0};
    Unit_listener* listener = nullptr;
    std::size_t got_now = 0;  // what the read under way took so far
    std::optional<Resume_point> resumed;
    std::uint64_t handed_out = 0;  // decoded bytes the caller took
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<Reader> reader;
};

}  // namespace bzip2
}  // namespace IO
