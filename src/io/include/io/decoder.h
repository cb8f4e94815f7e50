#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/gap.h"
#include "io/resume_point.h"

namespace IO {

// Told where a fresh decoder could start reading the stored bytes: the
// first stored byte of a unit that depends on nothing before it (a zstd or
// lz4 frame, an xz, bzip2 or gzip stream) and the decoded offset its
// output begins at.
class Unit_listener {
public:
    virtual ~Unit_listener() = default;
    virtual void unit_start(std::uint64_t stored, std::uint64_t decoded) = 0;
    // A place inside a unit that a fresh decoder can resume at
    // (Decoder::resume_inside()).
    virtual void resume_point(Resume_point&& point) { unit_start(point.stored, point.decoded); }
    // Whether a place inside a unit at the decoded offset `decoded` would
    // be kept: a decoder may leave out the points that would not, where
    // making one costs more than finding it.
    virtual bool wants(std::uint64_t decoded) const noexcept {
        (void)decoded;
        return true;
    }
};

// A compressed back end in read mode: turns the stored bytes of a
// Byte_source into the record stream. One instance per file, used by one
// thread at a time.
class Decoder {
public:
    virtual ~Decoder() = default;

    // Returns `length` when all of it was delivered, 0 when the data had
    // ended cleanly before the first byte. Anything else (data ending inside
    // the request, damage, a failed check) throws System::exception in the
    // three-string form, and every later call returns 0; data ending cleanly
    // inside the request throws it as IO::data_end() makes it. Bytes are delivered
    // only once the format's check over them passed, wherever the format has
    // a check over a unit the decoder can hold (but in salvage mode with
    // unverified delivery, below).
    virtual std::size_t read(unsigned char* buffer, std::size_t length) = 0;

    // The next `length` bytes in place, where the decoder holds them all
    // ready and contiguous, taken as read() would take them; valid until the
    // next call. Null, with nothing taken, otherwise (and in salvage mode):
    // read() then delivers them.
    virtual const unsigned char* view(std::size_t length) noexcept {
        (void)length;
        return nullptr;
    }

    // Every byte view() could hand out now, in place and not taken: `size`
    // of them (0, with null, where view() would hand out none).
    virtual const unsigned char* peek(std::size_t& size) noexcept {
        size = 0;
        return nullptr;
    }

    // Stored bytes consumed so far; any thread may ask. Once read() returned
    // 0, where the data ended: any bytes after that were passed over, and the
    // append end check refuses a file that has them.
    virtual std::uint64_t get_input_offset() const noexcept = 0;

    // How many threads may decode (0 for none beside the caller's); formats
    // that decode on one thread ignore it. Called before the first read.
    virtual void set_threads(unsigned count) noexcept { (void)count; }

    // Before the first read, from the start of the data: places inside its
    // units an index found (Resume_point::inside, in increasing order, each
    // window compressed with zlib's compress()), from which threads may
    // decode at once. Ignored where the format has no use for them.
    virtual void set_checkpoints(std::vector<Resume_point> points) { (void)points; }

    // Following a growing file, asked before the first read: a unit the
    // decoder can hold is delivered only once it ended and passed its
    // check, as in salvage mode. The formats that hold their units in every
    // mode ignore it; gzip then holds members as salvage does.
    virtual void set_follow() noexcept {}

    // Salvage mode, asked before the first read: damage no longer ends the
    // reading. The decoder passes over the damaged stretch to the next unit
    // that decodes and passes its check, and read() returns fewer bytes than
    // asked wherever the delivered stream breaks or ends; it throws only for
    // failures of the source itself (a read error) and of memory. Returns
    // false when the format cannot resume; the reading then stays strict.
    // `unverified`: a unit that fails its check (or ends before it) gives
    // the bytes it decoded before the failure, delivered before its gap
    // (get_unverified_from() says where they start), rather than none.
    virtual bool set_salvage(bool unverified) noexcept {
        (void)unverified;
        return false;
    }

    // Salvage mode: where the bytes delivered since the last gap stop being
    // checked, as an offset in the delivered stream (gaps left out): those
    // from there up to the next gap come from a unit whose check failed or
    // was never reached. No_unverified when there are none. Asked after
    // each read, before take_gap(), which starts the count afresh.
    static constexpr std::uint64_t no_unverified = UINT64_MAX;
    virtual std::uint64_t get_unverified_from() const noexcept { return no_unverified; }

    // Strict mode, after read() failed: how many decoded bytes of the
    // failing unit were dropped because its check failed or was never
    // reached (what salvage with `unverified` would deliver). 0 where the
    // format delivers as it decodes.
    virtual std::uint64_t get_dropped() const noexcept { return 0; }

    // Strict mode, after read() failed in a reading resumed inside a unit
    // (resume_inside()): the failing unit held bytes from before the resume
    // point unchecked, so that a reading from the start fails earlier, where
    // they begin, and the records between were never delivered.
    virtual bool failed_before_resume() const noexcept { return false; }

    // Before the first read: `listener` (which must outlive the decoder) is
    // told each unit start as decoding reaches it, in order, outside salvage
    // mode. False for a format that has no such units to tell.
    virtual bool set_unit_listener(Unit_listener* listener) noexcept {
        (void)listener;
        return false;
    }

    // Before the first read, over a source that starts at point.first_byte():
    // goes on inside a unit as `point` says (see Resume_point::inside).
    // False for a format that cannot.
    virtual bool resume_inside(const Resume_point& point) {
        (void)point;
        return false;
    }

    // Salvage mode, after read() returned fewer bytes than asked: true with
    // `gap` filled when stored bytes were passed over and decoded bytes may
    // follow them (the next read() goes on after the gap); false when the
    // data ended. Adjacent damaged stretches come as one gap.
    virtual bool take_gap(Gap& gap) {
        (void)gap;
        return false;
    }
};

}  // namespace IO
