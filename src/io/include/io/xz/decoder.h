#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "io/unit_decoder.h"

namespace IO {
namespace xz {

// Reads an xz file: every stream in order as one stream of bytes, stream
// padding accepted between and after them, nothing else after the last.
// Each block's output is held until its check passed (and its sizes matched
// its header) up to Unit_decoder::hold_limit bytes; a larger block is
// delivered as it decodes. The index and footer of each stream are checked
// against its blocks before a later stream is read or the data ends.
// Failures name "IO::xz::File::read()" and "Error xz: <text> (<lzma_ret>)";
// data cut short (an empty file too) is "unexpected end of input (10)". A
// stream whose check liblzma cannot compute (it would pass its blocks
// unverified) fails at its header with "unsupported integrity check ID
// <id> (3)"; salvaging, the stream is passed over as damage.
// `source` must outlive the decoder.
//
// With set_threads(N > 0), blocks whose header states both sizes (as
// multithreaded xz writers and IO::xz::Encoder write them) and whose output
// fits the hold limit are decoded whole on up to N threads, read ahead while
// what they hold (stored and decoded bytes, and the dictionary and state
// decoding them) stays within the hold limit, one block alone past it;
// between blocks the threads keep at most the hold limit of decoder state
// (see Unit_pool). Other blocks decode on the caller's thread.
//
// In salvage mode decoding resumes at the next place after the damaged
// unit's first byte where a stream header or a block header of the current
// stream parses (both carry a CRC32), and goes on once a block there
// passed its check; the index of a stream whose blocks were passed over is
// read for its own CRC and size, not compared to the blocks. A marked file
// (see unit_mark.h) holds each stream whole, delivered once its footer
// checked (up to the hold limit), and resumes only at the next mark.
//
// With a unit listener, each block header of a stream but its first is a
// place to resume at (Resume_point::inside), told where the listener wants
// one; resume_inside() goes on there, the stream's index check given the
// blocks before it, so that the index and footer are checked at its end as
// from the stream's start.
class Decoder final : public Unit_decoder {
public:
    explicit Decoder(Byte_source& source);
    ~Decoder() override;

    void set_threads(unsigned count) noexcept override { threads = count; }
    // False for a point that is not at a block (see Resume_point): a check
    // liblzma cannot compute, or blocks that do not add up to its bytes
    // before.
    bool resume_inside(const Resume_point& point) override;

private:
    bool advance() override;
    // Parallel mode: queues the next block when it can be decoded whole
    // and the memory in flight allows; false when it cannot.
    bool queue_block();
    // Takes the oldest queued block's output once it is decoded.
    void finish_block();
    // Parallel strict reading: takes the next step between blocks (an
    // index, a footer, padding, the next stream's header) while queued
    // blocks decode, so that the threads do not wait at each stream's end;
    // false when there is none to take. A failure is kept for
    // after the queued blocks' output, where it would have come.
    bool step_between_streams();
    void start_stream();
    void start_block();
    void decode_block();
    void decode_index();
    void end_stream();
    bool skip_padding();
    void decode_index_alone();
    // A block begins at the input's position, `ahead` decoded bytes after
    // the output committed: a place to resume at, told where the listener
    // wants one or, `last`, at the stream's last block (an index ends with
    // the last place); otherwise kept for tell_last_block().
    void tell_block(std::uint64_t ahead, bool last = false);
    // The block just read is the stream's last when the index follows it:
    // its place, kept by tell_block(), is told.
    void tell_last_block();
    // The stream's index check took a block of these sizes.
    void count_block(std::uint64_t unpadded, std::uint64_t uncompressed);
    void resume() override;
    // Salvaging a marked file: a stream, not a block, is the unit held.
    bool whole_streams() const noexcept { return salvage && marked; }
    [[noreturn]] void fail_lzma(int code, const char* reason = "damaged stream",
                                bool between = false) const;

    enum class State { stream_header, block_or_index, block, index, stream_footer, padding };
    struct Context;
    std::unique_ptr<Context> context;
    State state = State::stream_header;
    unsigned threads = 0;
    bool have_stream = false;     // the stream header was read
    bool stream_damaged = false;  // blocks of the stream were passed over
    bool index_started = false;
    std::exception_ptr failed_ahead;  // see step_between_streams()
    struct Pool;
    std::unique_ptr<Pool> pool;
    std::uint64_t queued_output = 0;  // decoded bytes of the blocks queued
    // With a listener: the stream's blocks so far, as add_block() lists
    // them, and their stored bytes with the stream's header.
    std::string blocks;
    std::uint64_t stream_size = 0;
    // The last block's place, not told yet, and its blocks before.
    bool untold = false;
    Resume_point untold_point;
    std::size_t untold_listed = 0;
};

// The blocks of an xz stream before a place to resume at inside it
// (Resume_point::window): for each, its unpadded and uncompressed sizes as
// two of the format's variable-length integers, as the stream's index
// lists them. add_block() appends one; listed_size() is the stored bytes
// of those listed, each padded to four bytes, or nothing when `blocks` is
// no such list (a size out of the format's range, a cut integer).
void add_block(std::string& blocks, std::uint64_t unpadded, std::uint64_t uncompressed);
std::optional<std::uint64_t> listed_size(const std::string& blocks);

}  // namespace xz
}  // namespace IO
