#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "io/decoder.h"
#include "io/gap.h"
#include "io/resume_point.h"

namespace Records {

// Decoded bytes in stretches between gaps, as IO::File delivers them in
// salvage mode: what a salvaging Record_reader reads. The reader wraps an
// IO::File itself; tests and benchmarks hand it stretches of their own.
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
    // Asked after each read: where the bytes up to the next gap stop being
    // checked (see IO::Decoder::get_unverified_from()).
    virtual std::uint64_t get_unverified_from() const noexcept {
        return IO::Decoder::no_unverified;
    }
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
    // A reader over an IO::File sets it from the file.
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
    // A unit that fails its check (or ends before it) also gives the
    // records decoded before the failure that pass the other checks,
    // counted apart in the tally. Never the default: they are unverified.
    bool unverified = false;
};

// One stretch a salvage reading passed over, as its note receives it.
struct Salvage_stretch {
    enum class Kind {
        compressed,    // stored bytes of a compressed file that its decoder passed over
        plain,         // bytes of a plain file, all there but their framing lost
        decompressed,  // decoded bytes of a compressed file whose framing was lost
    };
    Kind kind = Kind::plain;
    // The bytes skipped, from `from` up to `to` (exclusive): stored bytes of
    // the file for a compressed stretch, offsets in the decoded stream else.
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string reason;  // what was wrong: "bad block CRC"
    // Decoded bytes in no record handed out. One loss of framing may span
    // several compressed stretches: the first of them counts its bytes, so
    // that the stretches add up to the tally.
    std::uint64_t lost_bytes = 0;
    bool resumes = false;             // records follow the stretch
    bool searched = false;            // and were found by search
    std::uint64_t resume_offset = 0;  // where they resume, in the decoded bytes as delivered
    std::uint64_t resume_index = 0;   // the index of the first of them
    // A compressed stretch: decoded bytes of a unit that failed its check
    // (or ended before it) there, dropped, or read with `unverified`.
    std::uint64_t unverified = 0;
    // The message, without a program prefix or a file name (see Record_reader).
    std::string text;
};

// What a salvage reading passed over.
struct Salvage_tally {
    std::uint64_t stretches = 0;     // messages written
    std::uint64_t stored_bytes = 0;  // compressed bytes the decoder passed over
    std::uint64_t lost_bytes = 0;    // decoded bytes in no record handed out
    bool compressed = false;         // a compressed file was salvaged
    // Records handed out with bytes from a unit that failed its check.
    std::uint64_t unverified_records = 0;
    bool unverified = false;  // read with Salvage_settings::unverified
    // Adds another reading's tally, as a run over several files does.
    void add(const Salvage_tally& other) noexcept {
        stretches += other.stretches;
        stored_bytes += other.stored_bytes;
        lost_bytes += other.lost_bytes;
        compressed = compressed || other.compressed;
        unverified_records += other.unverified_records;
        unverified = unverified || other.unverified;
    }
};

// The summary of a tally, without a program prefix: "salvage skipped <N>
// damaged stretch[es]: <S> compressed bytes passed over, <L> decompressed
// bytes in no record", or ": <L> bytes in no record" when nothing read was
// compressed, then, when read with `unverified`, ", <R> record[s] from
// unverified data"; empty when nothing was skipped.
std::string summary_text(const Salvage_tally& tally);

// A place to start reading at instead of the data's start, as an index of
// this very data records it: the record `index` whose length field is at
// `offset`, and the resume point at or before it that decoding starts from.
struct Start_place {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    IO::Resume_point resume;
};

// How a Record_reader frames records.
struct Reader_settings {
    enum class Mode {
        strict,   // any damage or truncation fails the reading
        salvage,  // damaged stretches are reported to `note` and passed over
    };
    Mode mode = Mode::strict;
    Salvage_settings salvage;  // salvage mode only
    // Salvage mode: receives each skipped stretch, its message without a
    // program prefix or a file name (see Record_reader). Must not throw
    // anything but what the caller's walk lets through.
    std::function<void(const Salvage_stretch&)> note;
    // Places and failures name the file too: for runs over several files.
    bool naming = false;
    // The file is followed as it grows (IO::File opened with IO::Follow):
    // next() hands a record out only once all of its bytes came, and where
    // the file must be read again from its start (IO::Follow_restart) the
    // record being read is dropped and reading starts over, index and
    // offset from 0. Strict: salvage mode reads ahead in large requests,
    // which a followed file answers only once that much was written.
    bool follow = false;
    // Following: runs when the file was truncated, before it is read again.
    std::function<void()> truncated;
    // Strict mode only: the records before it are never read, and places
    // count on from it as they would from the start.
    std::optional<Start_place> start;
};

}  // namespace Records
