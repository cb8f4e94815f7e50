#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "index/record_index.h"
#include "io/file.h"
#include "recdump/dump_options.h"
#include "recdump/line_printer.h"
#include "recdump/record_ring.h"
#include "recdump/record_stats.h"
#include "records/record_reader.h"
#include "system/fatal_signals.h"

// One run of recdump over a sequence of files: read() each file in turn
// while wants_more(), then finish(). The selection counts over the whole
// sequence; a record's place (index and offset) is in its own file.
//
// Lines print as records arrive, except with --tail, which prints at
// finish(); the count and the summary print at finish(). When a file fails
// (IO::exception or any System::exception while reading it), read() first
// prints the answer for the complete records before the failure, as
// finish() does, then lets the failure go on: lines already printed stay
// printed and the message comes last. A damaged or truncated file fails
// with IO::exception (is_error 1), a payload that cannot be rendered with
// System::Msgpack::exception, their texts ending with the record's place
// (Records::place_text()), which names the file when options.name_files;
// under --salvage a read that fails, in no record's place, ends with the
// name alone (Records::file_text()). A payload that cannot be allocated or
// output that cannot be written fails with System::exception.
class Dump_run {
public:
    Dump_run(const Dump_options& options, Cli::Progress* progress);

    Dump_run(const Dump_run&) = delete;
    Dump_run& operator=(const Dump_run&) = delete;

    // Reads the records of `file`, named `name` (for the JSON envelope when
    // options.name_files); stops where -n is satisfied, reading no further.
    // Where the selection does not start at the first record (--skip,
    // --tail, --count), a fresh index beside a file named by its path
    // (Index::look_up()) lets the reading start at its last checkpoint
    // before the first record needed, and gives a count from its totals;
    // an index that exists but cannot be used gets one line on standard
    // error (Index::unused_text()), and the file is read from its start.
    // `threads` as the file was set to: with more than one, a single gzip
    // member is decoded from the checkpoints of a fresh index at once.
    void read(IO::File& file, const std::string& name, unsigned threads = 1);

    // False once -n is satisfied: no further file needs opening.
    bool wants_more() const noexcept { return head_left != 0; }

    // Prints what waits for the end (the tail's lines, the count or the
    // summary) and flushes standard output. Throws what printing throws.
    // Later calls do nothing.
    void finish();

    // With --follow, each time reading starts to wait (IO::Follow::waiting):
    // the tail's lines the first time, then standard output flushed. From
    // the first wait on, the fatal signals are held while records are read
    // and printed and come in only while reading waits (IO::Follow_source),
    // so that SIGINT ends the run after a complete line. Throws what
    // printing throws.
    void waiting();

    // With --salvage, once finished: the last line for standard error when
    // anything was skipped ("recdump: salvage skipped ..."), else empty.
    std::string salvage_summary() const;

private:
    void walk(Records::Record_reader& reader, std::size_t file);
    // Prints or sums up the tail's records and lets the ring go.
    void release_tail();
    // The next record that --where selects (every record without it): its
    // payload is taken then, the one it decided on.
    bool next_selected(Records::Record_reader& reader);
    // Passes over the selected record's payload.
    void pass(Records::Record_reader& reader) {
        if (taken == nullptr) reader.skip_payload();
    }
    // The selected record's payload as shown, the --select map of it with
    // that, and its place in `shown`, with the length of what is shown.
    const unsigned char* payload(Records::Record_reader& reader);
    bool needs_index() const noexcept;
    bool without_index = false;  // a file read again from its start
    std::optional<Index::Record_index> fresh_index(IO::File& file, const std::string& name);
    // --count from the index's totals: true when answered so.
    bool answered(const Index::Record_index& index);
    std::optional<Records::Start_place> start_place(const Index::Record_index& index) const;
    // One line on standard error, after the lines printed so far.
    void note(const std::string& text);
    // `name` is null when files are not named.
    void salvage_note(const Records::Salvage_stretch& stretch, const std::string* name);
    void counted() noexcept {
        if (progress != nullptr) progress->count();
    }

    Dump_options options;
    Cli::Progress* progress;
    std::uint64_t skip_left;
    std::uint64_t head_left;
    std::uint64_t count = 0;
    bool finished = false;
    std::vector<std::string> names;  // of the files read, for the tail's envelopes
    Line_printer printer;
    std::unique_ptr<Record_ring> ring;     // with --tail, but for --count
    std::unique_ptr<Record_stats> stats;   // with --stats
    Records::Payload_buffer buffer;        // payloads not read in place
    const unsigned char* taken = nullptr;  // the selected record's payload, once taken
    std::string projected;                 // its --select map
    Records::Record_place shown;
    Records::Salvage_tally salvaged;                // over the files read so far
    std::optional<System::Fatal_signal_hold> hold;  // following, from the first wait
    struct Waiting_failed {};                       // carries waiting_failure out
    std::optional<System::exception> waiting_failure;
};

// Flushes standard output; throws System::exception when that fails.
void finish_output();
