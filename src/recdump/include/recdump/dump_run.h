#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "io/file.h"
#include "recdump/dump_options.h"
#include "recdump/line_printer.h"
#include "recdump/record_ring.h"
#include "recdump/record_stats.h"
#include "records/record_reader.h"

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
    void read(IO::File& file, const std::string& name);

    // False once -n is satisfied: no further file needs opening.
    bool wants_more() const noexcept { return head_left != 0; }

    // Prints what waits for the end (the tail's lines, the count or the
    // summary) and flushes standard output. Throws what printing throws.
    // Later calls do nothing.
    void finish();

    // With --salvage, once finished: the last line for standard error when
    // anything was skipped ("recdump: salvage skipped ..."), else empty.
    std::string salvage_summary() const;

private:
    void walk(Records::Record_reader& reader, std::size_t file);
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
    // `name` is null when files are not named.
    void salvage_note(const std::string& text, const std::string* name);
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
    Records::Salvage_tally salvaged;  // over the files read so far
};

// Flushes standard output; throws System::exception when that fails.
void finish_output();
