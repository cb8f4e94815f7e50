#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "io/bzip2/block.h"
#include "io/bzip2/pipeline.h"
#include "io/bzip2/resumed_stream.h"

namespace IO {
namespace bzip2 {

// Walks a pipeline's segments in file order the way libbz2 would read the
// file stream after stream, and hands out only bytes that passed their
// checks: a block's bytes once its CRC matched, never those of a block that
// fails. It checks stream headers and each stream's combined CRC itself and
// takes a block decoded on its own only when it decoded cleanly; anything
// else (a chance magic, damage, truncation) goes to a Resumed_stream, so
// that the outcome and libbz2's error code are those of reading the file
// with libbz2 from the start.
class Reader {
public:
    enum class Event {
        bytes,       // take() has bytes
        stream_end,  // a stream ended; another may follow
        end,         // the data ended cleanly after a stream
        failed,      // code() tells why; nothing more follows
    };

    explicit Reader(Pipeline& pipeline) : pipeline(pipeline) {}

    // Copies up to `max` bytes that passed their checks; returns how many.
    std::size_t take(unsigned char* to, std::size_t max) noexcept {
        return delivering.read(to, max);
    }
    // Moves on once take() has given everything. Throws std::bad_alloc.
    Event advance();
    // With failed: libbz2's code for the failure.
    int code() const noexcept { return error; }
    // With failed: reading the file failed where a further stream would begin.
    bool failed_between_streams() const noexcept { return between_streams; }
    // Bytes of the file the walk has passed: up to the end of the block
    // being delivered, or as far as the resumed stream has been fed.
    std::uint64_t consumed() const noexcept {
        return state == State::resumed ? feed_at : (position + 7) / 8;
    }

private:
    enum class State { header, magic, resumed, done };

    // Each returns the next event, or nothing when the walk moved on without one.
    std::optional<Event> read_header();
    std::optional<Event> read_magic();
    std::optional<Event> read_resumed();
    Event fail(int code);
    // The file's byte at `offset`; -1 past the end of the data, -2 past a
    // read error.
    int byte_at(std::uint64_t offset);
    // Moves to the segment that holds bit `bit`.
    const Segment& segment_at(std::uint64_t bit);

    Pipeline& pipeline;
    State state = State::header;
    std::size_t index = 0;  // the segment the walk is in
    std::shared_ptr<Pipeline::Entry> entry;
    Output delivering;
    std::uint64_t position = 0;  // the bit the walk is at
    bool first_stream = true;
    bool first_block = true;
    bool stream_ended = false;
    int level = 0;
    std::uint32_t combined = 0;
    int error = 0;
    bool between_streams = false;
    Event last_event = Event::end;
    Decoder_memory memory;
    std::unique_ptr<Resumed_stream> resumed;
    std::uint64_t feed_at = 0;  // the next byte to feed `resumed`
};

}  // namespace bzip2
}  // namespace IO
