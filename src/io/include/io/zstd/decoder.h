#pragma once

#include <memory>

#include "io/unit_decoder.h"

namespace IO {
namespace zstd {

// Reads a zstd file: every frame in order as one stream, skippable frames
// skipped, nothing else allowed after the last frame. A frame's output is
// held until the frame ended (its content checksum, when it has one,
// verified) up to Unit_decoder::hold_limit bytes; a larger frame is
// delivered as it decodes (from its start when its header states its
// size). Failures name "IO::zstd::File::read()" and "Error zstd: <libzstd's
// text> (<libzstd's error code>)"; data cut inside a frame (an empty file
// too) is "unexpected end of file (72)". `source` must outlive the decoder.
// Throws std::bad_alloc when libzstd has no memory.
//
// In salvage mode a damaged frame, one whose checksum failed or that the
// data ends inside is passed over to the next frame (or skippable frame)
// that decodes, searched for from the failed frame's second byte. A frame
// without a checksum is then delivered only once it decoded cleanly to its
// end (libzstd checks a stated content size), unless it is larger than the
// hold limit.
//
// A marked file (see unit_mark.h) resumes only at the next mark, searched
// for from the failed frame's second byte; a mark met by the search above
// makes the file marked.
//
// With set_threads(N > 2), frames whose header states a content size
// within the hold limit (as IO::zstd::Encoder writes them) are decoded
// whole on up to N - 1 threads, the caller's, which takes and prints their
// output, being the N-th: on two cores, two threads decoding beside it
// lost to the caller's thread alone, and so did one. Read ahead while what they hold (stored and
// decoded bytes, and the state decoding them) stays within half the hold
// limit, one frame alone past it; between frames the threads keep at most
// 16 MiB of decoder state (see Unit_pool). Others decode on the caller's
// thread. A frame that fails on a thread is decoded again on the caller's,
// so that output, failures and gaps are those of one thread.
class Decoder final : public Unit_decoder {
public:
    explicit Decoder(Byte_source& source);
    ~Decoder() override;

    void set_threads(unsigned count) noexcept override { threads = count > 2 ? count - 1 : 0; }

private:
    bool advance() override;
    void resume() override;
    // Parallel mode: queues the next frame when its header states a
    // content size within the hold limit, its stored bytes are at hand and
    // the memory in flight allows; false when it cannot.
    bool queue_frame();
    // Passes over a unit mark at the input's position; false when none is
    // there.
    bool skip_mark();
    // The stored size of the frame at the input's position, up to the hold
    // limit, from its block headers, gathered when `gather`, else only
    // among the bytes at hand; 0 when it cannot be told.
    std::size_t stored_size(bool gather);
    // Takes the oldest queued frame's output once it is decoded; false
    // when it failed, leaving the input at its start for the stream decoder.
    bool finish_frame();

    struct Context;
    std::unique_ptr<Context> context;
    bool in_frame = false;
    bool output_full = false;
    bool started = false;
    bool unheld = false;  // the frame is larger than the hold limit
    // Salvage mode: where the frame's checksum is, 0 when unknown. It goes
    // to libzstd in a call of its own: libzstd counts no output of a call
    // that fails, and the frame's output must be held when its check fails.
    std::uint64_t checksum_at = 0;
    unsigned threads = 0;
    bool streamed = false;  // the next frame goes through the stream decoder
    struct Pool;
    std::unique_ptr<Pool> pool;
};

}  // namespace zstd
}  // namespace IO
