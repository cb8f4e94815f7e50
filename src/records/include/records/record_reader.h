#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "io/exception.h"
#include "io/file.h"
#include "msgpack/exception.h"
#include "records/reader_settings.h"
#include "records/record_format.h"
#include "records/record_place.h"
#include "system/exception.h"

namespace Records {

// A buffer of `length` bytes for a payload; throws System::exception "Cannot
// allocate <length>B for a record payload" when memory runs out.
std::unique_ptr<unsigned char[]> allocate_payload(std::uint32_t length);

// A payload buffer reused from record to record, grown to the largest
// payload it held.
class Payload_buffer {
public:
    // Room for `length` bytes; allocate_payload()'s failure when it cannot grow.
    unsigned char* reserve(std::uint32_t length) {
        if (length > size) {
            bytes.reset();
            size = 0;
            bytes = allocate_payload(length);
            size = length;
        }
        return bytes.get();
    }

private:
    std::unique_ptr<unsigned char[]> bytes;
    std::uint32_t size = 0;
};

class Salvage_framing;

// The one record reader: walks the records of one file, keeping each one's
// place, in the mode its settings name. After next() returns true the
// caller takes the payload with take_payload() or read_payload(), or passes
// it with skip_payload(), exactly once, before the next call to next().
// A record's index counts the records handed out.
//
// Strict mode: every record in order. A length field cut short, a payload
// cut short and every read failure throw IO::exception (is_error 1); running
// out of data inside a payload is "Cannot read the amount of data requested.
// Read <n>B out of <length>B requested", a back end's damage its own text.
// The data ends cleanly exactly where a length field would begin.
//
// Follow mode (Reader_settings::follow): next() returns once the whole
// record came, its payload held by the reader or the file, so that a file
// still being written never hands out part of one; where the file must be
// read again from its start (IO::Follow_restart), the record being read is
// dropped and the places count from 0 again. With salvage mode too, the
// framing asks the file only for the bytes the next record's checks need:
// bytes not written yet are waited for, never taken for a gap or the end,
// and a search after damage waits for the bytes its candidates announce.
// After a restart the tally goes on from what was passed over before.
//
// Salvage mode: only records that passed the checks are handed out, each a
// length field followed by its whole payload within one stretch of decoded
// data and, with check_values, a payload of exactly one MessagePack value.
// With `unverified` a stretch may end with the bytes a unit decoded before
// it failed its check: records with bytes there are handed out too, and
// counted in the tally's unverified_records.
// A record is read only as far as its check needs: one that the bytes
// arrived so far show false is dropped there, before the rest of what its
// length announces. The buffer holds the record being read and, during a
// search, what the search may read (search_reach per record of a chain).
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
// Each skipped stretch goes to the settings' note as a Salvage_stretch, its
// place and sizes with its message (without a program prefix or a file
// name), and counts in get_tally():
//   skipped compressed bytes A-B (REASON); records resume at decompressed offset X
//   skipped bytes A-B (REASON); records found by search resume at offset X
// The first for a stretch of stored bytes a decoder passed over, the second
// for a plain file's bytes, all there but their framing lost, and "skipped
// decompressed bytes" for the same in decoded data. "records resume" says
// they resume at a known record start, "records found by search resume"
// that they were searched for (at "decompressed offset X" after a gap or in
// decoded data), and "; no record resumes after them" ends the message when
// none does. With `unverified`, "; <N> decompressed bytes decoded before
// the failure were read unverified" follows for a gap whose failed unit's
// bytes were read (Salvage_stretch::unverified). A-B are inclusive byte
// numbers of the stored file (or of the decoded stream, where the decoded
// data is intact but its framing is lost); X and every record's offset
// count the decoded bytes as delivered, gaps left out. Only failures of
// the source itself (IO::exception) and of memory (std::bad_alloc,
// System::exception) are thrown.
class Record_reader {
public:
    // Reads `file`, which must outlive the reader, from its start, or in
    // strict mode from the settings' start place (IO::File::resume(), before
    // the first read: the decoded bytes up to the place are passed over).
    // Salvage mode sets the file to salvage (IO::File::set_salvage()); a
    // back end that cannot resume after damage is read strictly
    // (is_salvaging()).
    explicit Record_reader(IO::File& file, Reader_settings settings = {});
    // Salvage mode, whatever the settings' mode, over the stretches `input`
    // delivers, which must outlive the reader; places name no file.
    Record_reader(Salvage_input& input, Reader_settings settings);
    ~Record_reader();

    Record_reader(const Record_reader&) = delete;
    Record_reader& operator=(const Record_reader&) = delete;

    bool is_salvaging() const noexcept { return salvager != nullptr; }

    // The settings' naming, set after construction.
    void set_naming(bool on) noexcept { naming = on; }

    // The next record; false at the end of the data. Strict mode reads its
    // length field, and a plain regular file too short for the payload is a
    // truncated file, reported here as reading the payload would report it
    // ("Read <n>B out of <length>B requested", is_error 1), before anything
    // is allocated for it.
    bool next() {
        if (salvager) return next_salvaged();
        if (follow_mode) return next_followed();
        place.offset = following;
        place.index = count;
        // In the file's buffer where it is there whole, without a copy.
        const unsigned char* field = file->read_in_place(length_size);
        unsigned char copy[length_size];
        if (field == nullptr) {
            // Strict back ends deliver all of it, or nothing at a clean end, or throw.
            if (file->read_some(copy, length_size) == 0) return false;
            field = copy;
        }
        place.length = decode_length(field);
        ++count;
        following += length_size + std::uint64_t{place.length};
        if (following > plain_size && plain_size != 0) past_the_end();
        return true;
    }

    // Runs `work`, which reads and renders this reader's records. A read
    // failure (IO::exception, is_error 1) leaves as the same type with
    // where() and failure_hint() appended to its text in strict mode, the
    // file's name alone (Records::file_text()) in salvage mode, where it
    // fails in no record's place; a payload that cannot be rendered
    // (System::Msgpack::exception) leaves with where() appended.
    template <class Work>
    void placed(Work&& work) {
        try {
            work();
        } catch (const IO::exception& error) {
            if (error.is_error == 0) throw;
            if (salvager) throw IO::exception(error.what() + file_text(name()), 1);
            throw IO::exception(error.what() + where() + failure_hint(error), 1);
        } catch (const System::Msgpack::exception& error) {
            throw System::Msgpack::exception(error.what() + where());
        }
    }

    // The record being read: " (record <index> at offset <offset>)", or
    // " (record <index> at offset <offset> in [<name>])" when naming (see
    // Records::place_text()).
    std::string where() const;

    // Strict mode, after `error` while reading the record being read: what
    // it may mean, empty when nothing more is known. The first that holds of
    //   "; the data looks like gzip: name the file .gz or use -F gz"
    //     (the first record of a plain file announces more than the file
    //     holds, and its first bytes are a compression's magic);
    //   "; the data looks like plain data, not gzip: use -F plain or -F auto"
    //     (or "looks like xz, not gzip: use -F xz or -F auto": the first
    //     length field could not be read, and the first bytes show another
    //     back end than the compressed one the file was read with,
    //     IO::File::get_shown_back_end());
    //   "; its length field announces <length> bytes, more than the data
    //   holds: the file may be cut short or damaged (see --salvage), or not
    //   a record file" (the data ended cleanly inside the payload,
    //   IO::exception::data_ended).
    std::string failure_hint(const IO::exception& error) const;

    const Record_place& get_place() const noexcept { return place; }

    // Reads the payload into `buffer` of at least get_place().length bytes.
    void read_payload(unsigned char* buffer);

    // The payload: in place where the reader or the file's buffer holds it
    // whole (no copy), in `buffer` otherwise. Valid until the next read.
    const unsigned char* take_payload(Payload_buffer& buffer) {
        if (salvager || follow_mode) return salvaged;
        const unsigned char* in_place = file->read_in_place(place.length);
        if (in_place != nullptr) return in_place;
        unsigned char* to = payload_room([&] { return buffer.reserve(place.length); });
        read_payload(to);
        return to;
    }

    // Moves past the payload without handing it out.
    void skip_payload() {
        if (!salvager && !follow_mode) skip_strictly();
    }

    // Passes over up to `limit` records, as next() and skip_payload() would,
    // by walking their length fields inside the file's buffer, without a read
    // per record: only records whose field and payload it holds whole, and
    // none whose length field starts at or after offset `until`. The place
    // is then the last one's. Returns how many; 0 where the next record is
    // not whole in the buffer or starts at `until` or later, and in salvage
    // mode: next() takes it.
    std::uint64_t skip_buffered(std::uint64_t limit,
                                std::uint64_t until = std::numeric_limits<std::uint64_t>::max());

    // Room for the payload from `allocate`, which throws allocate_payload()'s
    // failure when memory runs out; then, in strict mode, unallocated() says
    // why. A salvaged payload is all there, so the memory failure stands.
    template <class Allocate>
    unsigned char* payload_room(Allocate&& allocate) {
        try {
            return allocate();
        } catch (const System::exception&) {
            if (salvager || follow_mode) throw;
            unallocated();
        }
    }

    // Strict mode, after memory for the payload ran out: passes over the
    // payload to learn whether it is all there. Throws the truncated file's
    // failure when the data ends inside it (IO::exception, is_error 1:
    // "Cannot read the amount of data requested. Read <n>B out of <length>B
    // requested"), allocate_payload()'s otherwise.
    [[noreturn]] void unallocated();

    // What salvage mode passed over so far; all zero in strict mode.
    const Salvage_tally& get_tally() const noexcept;

private:
    bool next_salvaged();
    bool next_followed();
    void skip_strictly();
    [[noreturn]] void past_the_end() const;
    const std::string* name() const noexcept {
        return naming && file != nullptr ? &file->get_name() : nullptr;
    }

    IO::File* file;                             // null over a Salvage_input
    std::unique_ptr<Salvage_input> owned;       // the file's stretches, when salvaging it
    std::unique_ptr<Salvage_framing> salvager;  // salvage mode
    const unsigned char* salvaged = nullptr;    // the salvaged (or followed) record's payload
    bool follow_mode = false;
    Salvage_settings salvage_settings;  // for a salvager started again
    std::function<void(const Salvage_stretch&)> note;
    std::function<void()> truncated;
    bool restarted = false;        // a followed file was read again from its start
    Salvage_tally tally_before;    // of the salvagers before a restart
    mutable Salvage_tally summed;  // get_tally()'s answer after one
    std::uint64_t plain_size;      // of a plain regular file; 0 otherwise
    Record_place place;
    std::uint64_t count = 0;
    std::uint64_t following = 0;  // offset of the next length field
    bool naming;
    // Takes skipped payloads whole, so that a short one reports what a read
    // of it would.
    Payload_buffer scratch;
};

}  // namespace Records
