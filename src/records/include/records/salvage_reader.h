#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/file.h"
#include "io/gap.h"
#include "records/record_reader.h"

namespace Records {

// Decoded bytes in stretches between gaps, as IO::File delivers them in
// salvage mode.
class Salvage_input {
public:
    virtual ~Salvage_input() = default;
    // Up to `length` bytes; fewer where the decoded stream breaks or ends.
    virtual std::size_t read_some(unsigned char* buffer, std::size_t length) = 0;
    // After a short read: true with `gap` filled when bytes follow a gap.
    virtual bool take_gap(IO::Gap& gap) = 0;
    // How many bytes the data holds, when known before they are read (a
    // plain regular file); 0 when not.
    virtual std::uint64_t get_size() const noexcept { return 0; }
};

// A file set to salvage mode.
class File_salvage_input : public Salvage_input {
public:
    explicit File_salvage_input(IO::File& file) noexcept : file(file) {}
    std::size_t read_some(unsigned char* buffer, std::size_t length) override {
        return file.read_some(buffer, length);
    }
    bool take_gap(IO::Gap& gap) override { return file.take_gap(gap); }
    std::uint64_t get_size() const noexcept override {
        return file.is_plain() ? file.get_input_size() : 0;
    }

private:
    IO::File& file;
};

struct Salvage_settings {
    // Payloads must be exactly one MessagePack value. Without it only
    // lengths are checked and records resume only where a gap ends at a
    // stream's start.
    bool check_values = true;
    // Records in a row that prove the framing found again after damage
    // (fewer when the data ends right after them).
    unsigned chain = 2;
    // Stored bytes are the decoded bytes (a plain file): messages say
    // "bytes" and "offset" rather than compressed and decompressed ones.
    bool plain = false;
    // Measurement only: also hand out the first record of a chain, which
    // may be a false record ending where a true one begins.
    bool trust_chain_start = false;
    // What a search may read of each record of a chain, length field
    // included, beyond which the candidate is given up: this, or the
    // longest record handed out when that is more. A candidate may announce
    // gigabytes, and while it is checked the bytes after it wait in memory
    // for the next candidates.
    std::uint64_t search_reach = std::uint64_t{16} << 20;
};

// What a salvage reading passed over.
struct Salvage_tally {
    std::uint64_t stretches = 0;     // messages written
    std::uint64_t stored_bytes = 0;  // compressed bytes the decoder passed over
    std::uint64_t lost_bytes = 0;    // decoded bytes in no record handed out
};

// Walks the records of decoded data that may have gaps and broken framing,
// handing out only records that passed the checks: each length field is
// followed by its whole payload within one stretch of decoded data and, with
// check_values, the payload is exactly one MessagePack value. A record is
// read only as far as its check needs: one that the bytes arrived so far
// show false is dropped there, before the rest of what its length announces.
// The buffer holds the record being read and, during a search, what the
// search may read (search_reach per record of a chain).
//
// After a gap or a record that fails, records resume at a record start
// known from outside the bytes: where a gap ends at a stream's start and
// `chain` records in a row pass from there. Anywhere else the framing is
// searched for: the first offset from which `chain` records in a row pass
// (or records reach the exact end of the data). That chain's first record
// is not handed out, since it may be a false record whose end meets a true
// one. Nothing in the bytes tells records found by search from records
// stored inside a damaged record's payload (a payload holding a record
// file), and no later record can confirm them: such a file's records run
// straight into the true ones after it, up to the end of the data.
//
// Each skipped stretch gets one message (without a program prefix):
//   skipped compressed bytes A-B (REASON); records resume at decompressed offset X
//   skipped bytes A-B (REASON); records found by search resume at offset X
// The first for a stretch of stored bytes a decoder passed over, the second
// for a plain file's bytes, all there but their framing lost, and "skipped
// decompressed bytes" for the same in decoded data. "records resume" says
// they resume at a known record start, "records found by search resume"
// that they were searched for (at "decompressed offset X" after a gap or in
// decoded data), and "; no record resumes after them" ends the message when
// none does. A-B are inclusive byte numbers of the stored file (or of the
// decoded stream, where the decoded data is intact but its framing is lost);
// X and every record's offset count the decoded bytes as delivered, gaps
// left out.
//
// Offers Record_reader's walk: next(), get_place(), read_payload(),
// skip_payload(), payload_room(). A record's index counts the records handed out.
class Salvage_reader {
public:
    using Note = std::function<void(const std::string&)>;

    Salvage_reader(Salvage_input& input, const Salvage_settings& settings, Note note);

    Salvage_reader(const Salvage_reader&) = delete;
    Salvage_reader& operator=(const Salvage_reader&) = delete;

    // The next record that passed; false at the end of the data.
    bool next();

    const Record_place& get_place() const noexcept { return place; }
    // The payload of the record from next(), valid until the next call.
    const unsigned char* payload() const noexcept {
        return buffer.get() + (place.offset - base) + 4;
    }
    void read_payload(unsigned char* to) const;
    // The payload in place, as Record_reader::take_payload() hands it out.
    const unsigned char* take_payload(Payload_buffer&) const noexcept { return payload(); }
    void skip_payload() const noexcept {}
    // Room for the payload from `allocate`: the payload is all there, so a
    // memory failure stands.
    template <class Allocate>
    unsigned char* payload_room(Allocate&& allocate) const {
        return allocate();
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
