#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/back_end.h"
#include "io/file.h"
#include "io/follow.h"
#include "query/condition.h"
#include "records/reader_settings.h"
#include "records/record_reader.h"

// The number of records of the file at `path`: from the totals of a fresh
// index, else by reading it (failures thrown as the reader throws them).
// `index_note` is set as for Payload_reader.
std::uint64_t count_records(const std::string& path, std::optional<IO::Back_end_choice> format,
                            unsigned threads, std::string& index_note);

// The records [start, stop) of a file, counted from its first.
struct Record_range {
    std::uint64_t start = 0;
    std::uint64_t stop = UINT64_MAX;
};

// Reads a record file's payloads a batch at a time, without Python, so the
// module can run it with the GIL released and make the bytes objects after.
// Not thread-safe: one caller at a time.
class Payload_reader {
public:
    // Payloads up to this size are read into the batch; a larger one is read
    // straight into the caller's memory with read_large().
    static constexpr std::size_t batch_size = std::size_t{64} << 10;

    // Opens `path` through IO::File with `back_end` (the name's when none is
    // given), decoding bzip2 on `threads` threads, and frames its records
    // as `settings` say (strict or salvaging; their note is the reader's
    // own). Throws IO::exception. Only the records of `range` are handed
    // out; in strict mode, a range that starts past the first record starts
    // at the last checkpoint before it of a fresh index (Index::look_up()),
    // and an index that cannot be used leaves get_index_note() set.
    Payload_reader(const std::string& path, std::optional<IO::Back_end_choice> format,
                   unsigned threads, Records::Reader_settings settings, Record_range range = {});
    // Follows `path` as it grows (IO::Follow): a batch then holds one
    // record, handed out as soon as it is complete, and a file read again
    // after truncation or rotation is not announced.
    Payload_reader(const std::string& path, std::optional<IO::Back_end_choice> format,
                   const IO::Follow& follow);
    // The same over bytes from elsewhere (a descriptor, a Python stream),
    // named `name` in messages; without a format, the first bytes show it.
    // The records before the range's start are passed over.
    Payload_reader(std::unique_ptr<IO::Byte_source> source,
                   std::optional<IO::Back_end_choice> format, const std::string& name,
                   unsigned threads, Records::Reader_settings settings, Record_range range = {});

    // Why an index beside the file was not used (Index::unused_text()), or
    // empty.
    const std::string& get_index_note() const noexcept { return index_note; }

    // From now on only payloads whose value `where` selects are kept (see
    // selects()).
    void set_where(std::unique_ptr<Query::Condition> condition) noexcept {
        where = std::move(condition);
    }

    // Whether the condition, if any, selects the payload just read. A payload
    // that is no MessagePack value fails the reader, as -J fails, in the
    // record's place; false then.
    bool selects(const unsigned char* data, std::size_t length) noexcept;

    // Replaces the batch by the next complete records that the condition
    // selects. It stops before a payload that does not fit, at a large
    // payload (has_large()), after a skipped stretch, at the clean end, or at
    // a failure, which it keeps (get_failure()) instead of throwing: the
    // records before the damage stay in the batch.
    void fill() noexcept;

    // Salvage mode: the stretches skipped since clear_stretches(), in
    // order. A batch ends where one was skipped, so they all lie after the
    // batch's records and before the next record to come.
    const std::vector<Records::Salvage_stretch>& get_stretches() const noexcept {
        return stretches;
    }
    void clear_stretches() noexcept { stretches.clear(); }
    // What salvage passed over so far, the stretches not yet taken included.
    const Records::Salvage_tally& get_tally() const noexcept { return records->get_tally(); }

    std::size_t get_count() const noexcept { return ends.size(); }
    // The payload at `index` of the batch; valid until the next fill().
    const unsigned char* get_payload(std::size_t index, std::size_t& length) const noexcept;

    // A large payload's length field is in and its bytes are next.
    bool has_large() const noexcept { return pending && *pending > batch_size; }
    std::uint32_t get_large_length() const noexcept { return *pending; }
    // Reads the large payload into `to`, which holds get_large_length() bytes.
    void read_large(unsigned char* to) noexcept;
    // When no memory could be had for the large payload: passes over it and
    // fails, as a truncated file when the data ends inside it, else with
    // the command line's memory error.
    void pass_large() noexcept;

    // No record is left to read: the file ended cleanly or failed.
    bool is_done() const noexcept { return done; }
    // Reading failed; get_failure() is the one-line text the command line prints.
    bool is_failed() const noexcept { return failed; }
    const std::string& get_failure() const noexcept { return failure; }

    // Closes the file; later fills find nothing.
    void close() noexcept;

private:
    // Runs `work`; a failure is kept as the text the command line prints.
    template <class Work>
    void kept(Work&& work) noexcept;
    void fail(const char* message) noexcept;

    // The settings with the note and the start place, the threads set.
    Records::Reader_settings noting(Records::Reader_settings settings, const std::string& path,
                                    unsigned threads, Record_range range);

    // Reads the file again from its start, as the reading at a checkpoint
    // failed (IO::File::failed_before_resume()); false when it cannot.
    bool read_again();

    std::optional<IO::File> file;
    // What reading the file again from its start takes, after a start at a
    // checkpoint that passed `passed` records.
    struct Unstarted {
        std::string path;
        unsigned threads;
        Records::Reader_settings settings;
        std::uint64_t passed;
    };
    std::optional<Unstarted> unstarted;
    std::vector<Records::Salvage_stretch> stretches;
    std::string index_note;
    std::uint64_t to_pass = 0;        // records before the range's start still to pass
    std::uint64_t left = UINT64_MAX;  // records of the range still to hand out
    std::optional<Records::Record_reader>
        records;  // failures end with the record's place, as recdump's
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t batch_records;
    std::vector<std::size_t> ends;         // of each payload in `buffer`
    std::optional<std::uint32_t> pending;  // a length field read, its payload not
    std::unique_ptr<Query::Condition> where;
    bool done = false;
    bool failed = false;
    std::string failure;
};
