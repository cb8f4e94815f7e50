#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/gap.h"
#include "records/reader_settings.h"
#include "records/record_place.h"

namespace Records {

// Record_reader's salvage mode, which it owns: the framing checks, the
// search for records after damage and the messages, as record_reader.h
// states them. Records are handed out in place from the buffer.
class Salvage_framing {
public:
    using Note = std::function<void(const Salvage_stretch&)>;

    Salvage_framing(Salvage_input& input, const Salvage_settings& settings, Note note);

    Salvage_framing(const Salvage_framing&) = delete;
    Salvage_framing& operator=(const Salvage_framing&) = delete;

    // The next record that passed; false at the end of the data.
    bool next();

    const Record_place& get_place() const noexcept { return place; }
    // The payload of the record from next(), valid until the next call.
    const unsigned char* payload() const noexcept {
        return buffer.get() + (place.offset - base) + 4;
    }

    const Salvage_tally& get_tally() const noexcept { return tally; }

private:
    enum class Check { good, past_end, bad_value, at_end, out_of_reach };
    // The record at `offset`, read no further than `reach`: `following` is
    // where the next would begin.
    Check check(std::uint64_t offset, std::uint64_t reach, std::uint64_t& following);
    bool chain_from(std::uint64_t start, std::uint64_t& first_end);
    bool search();
    void drain();
    bool fill(std::uint64_t until);
    std::uint64_t data_end() const noexcept { return base + filled; }
    void open_next_segment();
    void report(std::uint64_t resume, bool resumes);
    void tell(Salvage_stretch stretch);

    Salvage_input& input;
    Salvage_settings settings;
    Note note;
    Record_place place;
    Salvage_tally tally;
    std::uint64_t count = 0;

    struct Free {
        void operator()(unsigned char* bytes) const noexcept { std::free(bytes); }
    };
    std::unique_ptr<unsigned char, Free> buffer;  // not zeroed: only bytes read are touched
    std::size_t capacity = 0;
    std::uint64_t base = 0;     // stream offset of buffer[0]
    std::size_t filled = 0;     // bytes in the buffer
    std::uint64_t size = 0;     // of the data when known, else 0
    std::uint64_t longest = 0;  // record handed out, its length field included
    std::uint64_t keep = 0;     // the first stream offset still needed
    bool closed = false;        // the current segment ended (a short read)
    bool gap_follows = false;   // and a gap follows it
    // Where the segment's bytes stop being checked.
    std::uint64_t unverified_from = IO::Decoder::no_unverified;
    IO::Gap next_gap;

    bool finished = false;
    bool synced = true;
    std::uint64_t at = 0;  // synced: the next record; else the next candidate
    std::uint64_t segment_start = 0;
    bool known_start = true;  // a record is known to begin at segment_start
    bool searched = false;    // the records resuming were found by search
    // Since the framing was lost: where, why, and the gaps passed.
    std::uint64_t lost_from = 0;
    const char* reason = nullptr;
    std::vector<IO::Gap> gaps;
};

}  // namespace Records
