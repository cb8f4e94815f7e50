#pragma once

#include <exception>
#include <memory>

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
class Decoder final : public Unit_decoder {
public:
    explicit Decoder(Byte_source& source);
    ~Decoder() override;

    void set_threads(unsigned count) noexcept override { threads = count; }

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
};

}  // namespace xz
}  // namespace IO
