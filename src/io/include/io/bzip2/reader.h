#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "io/bzip2/block.h"
#include "io/bzip2/format.h"
#include "io/bzip2/pipeline.h"
#include "io/bzip2/resumed_stream.h"
#include "io/gap.h"
#include "io/unit_mark.h"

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
//
// Salvaging, damage no longer ends the walk: it passes over the damaged
// stretch to the next block that decodes and passes its CRC check, wherever
// it begins, and reports the stretch as a gap. Blocks are then decoded with
// the largest level (the pipeline must decode so too), since a stream header
// may be damaged or passed over; a stream's combined CRC is checked only when
// none of its blocks was lost. A file in which a stream follows an empty one
// is marked (see unit_mark.h): salvaging it resumes only at a block that
// begins a stream right after a mark. With `unverified`, the output of a
// block that fails its CRC where the walk stands (not of one tried while
// searching) is kept for take_unverified().
class Reader {
public:
    enum class Event {
        bytes,       // take() has bytes
        stream_end,  // a stream ended; another may follow
        gap,         // salvaging: gap() tells what was passed over; bytes may follow
        end,         // the data ended cleanly after a stream (salvaging: ended)
        failed,      // code() tells why; nothing more follows
    };

    // With `salvage`, the pipeline must decode with any level.
    explicit Reader(Pipeline& pipeline, bool salvage = false, bool unverified = false)
        : pipeline(pipeline), salvage(salvage), unverified(unverified) {}

    // Before the first advance(): the data begins inside a stream of
    // `stream_level`, at the block magic at bit `bit`, the stream's combined
    // CRC of the blocks before it `crc`.
    void resume(std::uint64_t bit, int stream_level, std::uint32_t crc) noexcept {
        state = State::magic;
        position = bit;
        level = stream_level;
        combined = crc;
        first_stream = false;
        first_block = false;
        combined_known = true;
    }
    // Told, outside salvage mode, of each block's start as the walk reaches
    // it: its bit, its stream's level and the combined CRC before it.
    std::function<void(std::uint64_t bit, int level, std::uint32_t combined)> on_block;

    // Copies up to `max` bytes that passed their checks; returns how many.
    std::size_t take(unsigned char* to, std::size_t max) noexcept {
        return delivering.read(to, max);
    }
    // Checked bytes in place: see Output::view().
    const unsigned char* view(std::size_t length) noexcept { return delivering.view(length); }
    // Moves on once take() has given everything. Throws std::bad_alloc.
    Event advance();
    // With failed: libbz2's code for the failure.
    int code() const noexcept { return error; }
    // With failed: reading the file failed where a further stream would begin.
    bool failed_between_streams() const noexcept { return between_streams; }
    // A stream followed an empty one: the file has unit marks.
    bool is_marked() const noexcept { return marked; }
    // With gap: the stored bytes passed over.
    const Gap& gap() const noexcept { return passed; }
    // With gap, salvaging with `unverified`: the output of the block whose
    // CRC failed where the gap begins, taken once.
    Output take_unverified() noexcept {
        Output taken = std::move(failed_output);
        failed_output = Output();
        return taken;
    }
    // With failed: the bytes of the block being decoded that were dropped.
    std::size_t get_dropped() const noexcept { return dropped; }
    // Bytes of the file the walk has passed: up to the end of the block
    // being delivered, or as far as the resumed stream has been fed.
    std::uint64_t consumed() const noexcept {
        return state == State::resumed ? feed_at : (position + 7) / 8;
    }

private:
    enum class State { header, magic, resumed, resync, done };
    // How taking a block ended.
    enum class Take { taken, damaged, failed };

    // Each returns the next event, or nothing when the walk moved on without one.
    std::optional<Event> read_header();
    std::optional<Event> read_magic();
    std::optional<Event> read_resumed();
    std::optional<Event> read_magic_salvaging();
    std::optional<Event> resync();
    Event fail(int code);

    // Salvaging: takes the block that begins the segment at `index` at the
    // walk's position; `first` when it follows a stream header.
    Take take_block(bool first, const char*& reason);
    // The bit after the block that begins `first` and whose last bit is in
    // byte `last_byte`.
    std::uint64_t block_end(const Segment& first, std::uint64_t last_byte);
    // Damage at bit `bit`: opens a gap there unless one is open, and looks
    // for the next block.
    std::optional<Event> pass_over(std::uint64_t bit, const char* reason);
    void open_gap(std::uint64_t bit, const char* reason);
    // A block was taken at byte `block_byte`: closes the gap before it.
    Event resume(std::uint64_t block_byte);
    // The data ended at byte `end` with a gap open.
    Event close_at_end(std::uint64_t end);
    // Keeps the last bytes of the file up to the end of `segment`.
    void remember(const Segment& segment);
    // The segment of this number once its end is known; null after the last.
    std::shared_ptr<Pipeline::Entry> whole_entry(std::size_t number);
    // Moves to the segment that holds bit `bit`, once its end is known.
    const Segment& whole_segment_at(std::uint64_t bit);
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

    const bool salvage;
    const bool unverified;
    Output attempt_output;        // with `unverified`: of the last block taken that failed
    std::size_t failed_size = 0;  // the bytes that block wrote
    Output failed_output;         // with `unverified`: that of the gap's first block
    std::size_t dropped = 0;
    bool combined_known = false;  // no block of the stream was lost
    bool gap_open = false;
    Gap passed;
    bool gap_after_stream = false;  // the gap began where a further stream would
    // A stream header was read since the gap opened, at header_byte.
    bool header_since_gap = false;
    std::uint64_t header_byte = 0;
    std::uint64_t fail_bit = 0;    // where the damage that started the search is
    std::uint64_t scan_after = 0;  // blocks tried begin after this bit
    int take_error = 0;            // with Take::failed
    bool marked = false;
    std::uint64_t empty_end = UINT64_MAX;  // the byte after the last empty stream
    // The file's last bytes up to tail_end, the newest last, tail_size known:
    // room for a unit mark and a stream header.
    static constexpr std::size_t mark_size = sizeof unit_mark::bzip2;
    std::array<unsigned char, mark_size + header_size> tail{};
    std::size_t tail_size = 0;
    std::uint64_t tail_end = 0;
};

}  // namespace bzip2
}  // namespace IO
