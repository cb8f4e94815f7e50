#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "io/byte_source.h"
#include "io/decoder.h"
#include "io/gap.h"
#include "io/held_output.h"
#include "io/source_buffer.h"

namespace IO {

// What the zstd, xz and lz4 readers share: the request loop over decoded
// units held until their check passed, and the texts of its failures:
//   "Cannot read the amount of data requested. Read <n>B out of <m>B
//    requested. Error <format>: <text> (<code>)"
// for damage, a failed check or data cut inside a unit, and
//   "Could not read the amount of data requested because EOF reached. Read
//    <n>B out of <m>B requested"
// when the data ended cleanly between units inside a request. <n> counts
// the bytes delivered before the failure, all of them checked.
//
// In salvage mode a failure discards the held output and the format
// resumes at the next unit it can find (resume()); the stored bytes from
// the failed unit's start (or from the last release inside a unit above
// the hold limit) to where the next delivered unit started make one gap.
// With unverified delivery the held output of a failed unit is delivered
// instead, just before the gap (which still spans the unit's stored bytes).
// Once the format met a unit mark (see unit_mark.h), the file is marked:
// salvaging it resumes only at marks, and every gap ends at a record start.
class Unit_decoder : public Decoder {
public:
    // The largest unit whose output is held for its check: beyond it, the
    // unit's bytes are delivered as they decode (its check still fails the
    // reading at its end).
    static constexpr std::size_t hold_limit = 32u << 20;

    std::size_t read(unsigned char* buffer, std::size_t length) final;
    const unsigned char* view(std::size_t length) noexcept final {
        if (finished || salvage) return nullptr;
        const unsigned char* bytes = output.view(length);
        if (bytes != nullptr) handed_out += length;
        return bytes;
    }
    const unsigned char* peek(std::size_t& size) noexcept final {
        size = finished || salvage ? 0 : output.ready();
        return output.view(0);
    }
    std::uint64_t get_input_offset() const noexcept final { return input.get_consumed(); }
    bool set_salvage(bool deliver_unverified) noexcept final {
        salvage = true;
        unverified = deliver_unverified;
        return true;
    }
    bool take_gap(Gap& gap) final;
    std::uint64_t get_unverified_from() const noexcept final { return unverified_from; }
    std::uint64_t get_dropped() const noexcept final { return dropped; }
    bool failed_before_resume() const noexcept final { return failed_carrying; }
    bool set_unit_listener(Unit_listener* to) noexcept final {
        listener = to;
        return true;
    }

protected:
    // `operation` names the failing call in messages ("IO::zstd::File::read()"),
    // `format` the library ("zstd"); both are string literals. `trailing` is
    // the reason of a gap that starts between units and runs to the end.
    Unit_decoder(Byte_source& source, const char* operation, const char* format,
                 const char* trailing);

    // Decodes further, releasing checked bytes to `output` through
    // deliver(); false once the data ended cleanly between units. Failures
    // call fail().
    virtual bool advance() = 0;

    // Salvage mode, after a failure: sets the library up afresh and moves
    // the input to the next place a unit may start, calling resume_at()
    // there, or to the end of the data, where advance() then returns false.
    virtual void resume() = 0;

    // `reason` is the gap's text in salvage mode; `between` says the
    // failure is at a place where a unit should start.
    [[noreturn]] void fail(const std::string& text, long code, const char* reason,
                           bool between = false) const;

    // A unit starts at the input's position: its stored bytes are kept
    // (in salvage mode) so that resume() can search them again.
    void begin_unit() noexcept {
        unit_from = input.get_consumed();
        if (salvage) input.mark();
    }
    // A unit starts at `offset`, between the last begin_unit() and the
    // input's position; a mark moves there.
    void begin_unit_at(std::uint64_t offset) noexcept {
        unit_from = offset;
        if (input.is_marked()) input.move_mark(offset);
    }
    // The held bytes passed their check, or, when not `unit_end`, the unit
    // is too large to hold: they may be taken.
    void deliver(bool unit_end = true) noexcept {
        output.release();
        carried = 0;
        if (unit_end) return;
        unit_from = input.get_consumed();
        if (salvage) input.unmark();
    }
    // resume() found a unit's start at the input's position; `new_unit`
    // false keeps the stored bytes kept since the last begin_unit().
    // `record_start`: a record is known to begin there.
    void resume_at(bool record_start, bool new_unit = true) noexcept {
        resumed_from = input.get_consumed();
        resumed_record = record_start;
        if (new_unit) begin_unit();
    }
    // Salvage mode in a marked file, after a failure: moves the input to
    // the next `mark` (of `size` bytes) from the failed unit's second byte,
    // or from the input's position where the unit's bytes are no longer
    // kept, and calls resume_at() there; false at the end of the data,
    // everything consumed.
    bool resume_at_mark(const unsigned char* mark, std::size_t size);
    // A unit that a fresh decoder could start at begins at the stored
    // offset `stored`, its output after every byte committed so far and
    // `ahead` more.
    void unit_start(std::uint64_t stored, std::uint64_t ahead = 0) {
        if (listener != nullptr && !salvage)
            listener->unit_start(stored, committed_bytes() + ahead);
    }
    // While an index is built: tells the listener `point`, a place inside a
    // unit where the input is now, after every decoded byte committed so far.
    void inside_point(Resume_point&& point) {
        point.decoded = committed_bytes();
        listener->resume_point(std::move(point));
    }
    // Someone counts where units start: true, with `decoded` set to the
    // decoded offset `ahead` bytes after every byte committed so far, where
    // a place inside a unit that a fresh decoder could resume at begins;
    // wants_point() says whether the listener would keep one there
    // (Unit_listener::wanted_from()), tell_point() tells it.
    bool point_at(std::uint64_t ahead, std::uint64_t& decoded) const noexcept {
        if (listener == nullptr || salvage) return false;
        decoded = committed_bytes() + ahead;
        return true;
    }
    bool wants_point(std::uint64_t decoded) const noexcept {
        return decoded >= listener->wanted_from();
    }
    void tell_point(Resume_point&& point) { listener->resume_point(std::move(point)); }
    // Salvage mode: a gap is open and nothing was delivered after it yet.
    bool gap_open() const noexcept { return gap_state == Gap_state::open; }
    // Someone counts where units start (see set_unit_listener()).
    bool has_listener() const noexcept { return listener != nullptr; }
    // Moves the input to the next offset where `starts(data, size)` holds,
    // testing each offset with at least `window` bytes after it (fewer only
    // at the end of the data) and at least `least`; false at the end of the
    // data, everything consumed.
    template <class Test>
    bool find(std::size_t window, std::size_t least, Test starts);

    Source_buffer input;
    Held_output output;
    bool salvage = false;
    bool unverified = false;  // salvage delivers a failed unit's output
    bool marked = false;      // the format met a unit mark
    // A unit resumed inside: the bytes a reading from its start would hold
    // unchecked besides `output`'s, until the next release.
    std::uint64_t carried = 0;

private:
    struct Failure;
    enum class Gap_state { none, open, closed };

    std::uint64_t committed_bytes() const noexcept {
        return handed_out + output.ready() + output.held();
    }
    std::size_t read_salvaging(unsigned char* buffer, std::size_t length);
    // Salvage mode: the failed unit's held output, dropped or delivered.
    void give_up_held(std::size_t got) noexcept;

    Unit_listener* listener = nullptr;
    std::uint64_t handed_out = 0;  // decoded bytes the caller took
    const char* operation;
    const char* format;
    const char* trailing;
    bool finished = false;
    std::uint64_t unit_from = 0;
    std::uint64_t resumed_from = 0;
    bool resumed_record = false;
    Gap gap;
    Gap_state gap_state = Gap_state::none;
    bool gap_between = false;
    bool ended = false;
    std::uint64_t delivered = 0;  // salvage: bytes read() returned
    std::uint64_t unverified_from = no_unverified;
    std::uint64_t dropped = 0;     // strict: held bytes the failure dropped
    bool failed_carrying = false;  // strict: the failure dropped `carried` bytes
};

template <class Test>
bool Unit_decoder::find(std::size_t window, std::size_t least, Test starts) {
    for (;;) {
        const bool whole = input.gather(window);
        const unsigned char* data = input.data();
        const std::size_t size = input.size();
        const std::size_t limit = whole ? size - window + 1 : size < least ? 0 : size - least + 1;
        for (std::size_t at = 0; at < limit; ++at) {
            if (starts(data + at, size - at)) {
                input.consume(at);
                return true;
            }
        }
        input.consume(whole ? limit : size);
        if (!whole) return false;
    }
}

}  // namespace IO
