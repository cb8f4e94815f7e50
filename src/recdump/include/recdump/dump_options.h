#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "io/back_end.h"
#include "io/follow.h"
#include "query/condition.h"
#include "recdump/line_printer.h"

// What a run answers: each record's line, their number, or a summary.
enum class Answer { lines, count, stats };

// Which records of a run count, over all its files in order: those after
// the first `skip`, at most `head` of them (reading stops there), and of
// those only the last `tail`.
struct Selection {
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> head;
    std::optional<std::uint64_t> tail;
};

// --salvage: on damage, report it and go on with the records that check;
// --salvage-any for payloads that are not MessagePack; --salvage-unverified
// also takes the records a unit decoded before its check failed.
enum class Salvage { off, values, any, unverified };

struct Dump_options {
    Line_format format = Line_format::hex;
    Answer answer = Answer::lines;
    Selection selection;
    bool with_place = false;  // --offsets
    // The JSON envelope of --offsets names each record's file ("file"): set
    // when a run reads several files.
    bool name_files = false;
    bool quiet = false;
    Salvage salvage = Salvage::off;
    // -F: how every path of the run is read; without it files follow the
    // name rule and standard input is detected.
    std::optional<IO::Back_end_choice> input_format;
    // -f (--follow), --retry, --pid: the one FILE is followed as it grows.
    // The run sets what happens when reading starts to wait.
    std::optional<IO::Follow> follow;
    // --line-buffered: each line leaves as soon as it is complete.
    bool line_buffered = false;
    // --where: only the records whose value it selects count, before every
    // other selection.
    std::shared_ptr<Query::Condition> where;
    // --select: each record's value stands for a map of those paths alone.
    std::shared_ptr<Query::Projection> projection;
    // --index: write each FILE's index instead of printing, checkpoints
    // `index_spacing` decoded bytes apart.
    bool make_index = false;
    std::uint64_t index_spacing = 0;
    // Without --no-index a fresh index beside a file lets a selection start
    // at its checkpoints and a count come from its totals.
    bool use_index = true;
};

// Keys of recdump's options that have no short form.
enum Long_only_key : int {
    skip_key = Cli::long_only,
    tail_key,
    offsets_key,
    stats_key,
    salvage_key,
    salvage_any_key,
    salvage_unverified_key,
    retry_key,
    pid_key,
    line_buffered_key,
    where_key,
    select_key,
    index_key,
    index_spacing_key,
    no_index_key,
};

// recdump's command-line texts and options, as --help lists them.
const Cli::Usage& recdump_usage();
const std::vector<Cli::Option>& recdump_options();

// A whole number of records: digits only, up to 2^64 - 1.
std::optional<std::uint64_t> parse_record_count(const std::string& text);

// A number of bytes: digits, then optionally K, M or G (powers of 1024),
// from 1 to 2^40.
std::optional<std::uint64_t> parse_byte_count(const std::string& text);

// The options the command line gives. For a usage error (a bad count or format,
// options that exclude each other) writes one line to standard error,
// "<program>: " and what is wrong, and returns nothing: status 1.
std::optional<Dump_options> dump_options(const Cli::Command_line& line, const char* program);
