#include "recdump/dump_options.h"

#include <iostream>
#include <limits>

#include "index/record_index.h"

namespace {

// How messages name an option: "-n (--head)", or "--skip".
struct Named {
    int key;
    const char* name;
};

const Named names[] = {{'j', "-j (--json)"},
                       {'J', "-J (--jsonl)"},
                       {'c', "-c (--count)"},
                       {stats_key, "--stats"},
                       {offsets_key, "--offsets"},
                       {'n', "-n (--head)"},
                       {skip_key, "--skip"},
                       {tail_key, "--tail"},
                       {salvage_key, "--salvage"},
                       {salvage_any_key, "--salvage-any"},
                       {salvage_unverified_key, "--salvage-unverified"},
                       {'f', "-f (--follow)"},
                       {retry_key, "--retry"},
                       {pid_key, "--pid"},
                       {where_key, "--where"},
                       {select_key, "--select"},
                       {index_key, "--index"},
                       {no_index_key, "--no-index"}};

const char* name_of(int key) {
    for (const Named& named : names)
        if (named.key == key) return named.name;
    return "?";
}

// Pairs that make no sense together. The count and the summary print no
// records, so they take no line format and no places (the summary's JSON
// form is -J); -n stops reading where --tail needs the end.
const std::pair<int, int> exclusive[] = {
    {'j', 'J'},
    {'c', stats_key},
    {'c', 'j'},
    {'c', 'J'},
    {'c', offsets_key},
    {stats_key, 'j'},
    {stats_key, offsets_key},
    {'n', tail_key},
    {salvage_key, salvage_any_key},
    {salvage_any_key, salvage_unverified_key},
    {'c', select_key},
    {index_key, 'c'},
    {index_key, stats_key},
    {index_key, 'j'},
    {index_key, 'J'},
    {index_key, offsets_key},
    {index_key, 'n'},
    {index_key, skip_key},
    {index_key, tail_key},
    {index_key, salvage_key},
    {index_key, salvage_any_key},
    {index_key, no_index_key},
    {index_key, salvage_unverified_key},
    {index_key, where_key},
    {index_key, select_key},
    {index_key, 'f'},
};

}  // namespace

const Cli::Usage& recdump_usage() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const Cli::Usage usage{
        "<file> [-j]", "[OPTION]... FILE...",
        "Print the records of FILE, one line per record, as uppercase hex unless an\n"
        "option says otherwise. Several FILEs are read in order as one run. A FILE\n"
        "of - is standard input, whose format is found from its first bytes; names\n"
        "ending in .gz are read as gzip, bz2 bzip2, zst zstd, .xz xz, lz4 lz4.\n"};
    return usage;
}

const std::vector<Cli::Option>& recdump_options() {
    static const std::vector<Cli::Option> options = {
        Cli::heading("Output:"),
        {'J', "jsonl", false, "", "each payload's MessagePack value as a line of JSON"},
        {'j', "json", false, "",
         "each value as a JSON-like line,\n"
         "not JSON: keys cut to one byte, some values dropped; see -J"},
        {'c', "count", false, "", "the number of records and nothing else"},
        {stats_key, "stats", false, "", "a summary of sizes, types and map keys (JSON with -J)"},
        {offsets_key, "offsets", false, "",
         "each line led by the record's index, offset and length\n"
         "(tab-separated; with -J a JSON envelope)"},
        Cli::heading("Selection:"),
        {'n', "head", true, "N", "the first N records, then stop reading"},
        {skip_key, "skip", true, "K", "start after the first K records"},
        {tail_key, "tail", true, "N", "the last N records"},
        {where_key, "where", true, "COND",
         "only records whose value meets COND, a subset of jq's\n"
         "filters: --where '.level == \"error\" and .status >= 500';\n"
         "the other selections count those records"},
        {select_key, "select", true, "PATHS",
         "each value as a map of those paths alone: --select\n"
         ".level,.user.id gives {\".level\":..,\".user.id\":..}"},
        Cli::heading("Input:"),
        {'F', "format", true, "FORMAT",
         "read every FILE as FORMAT: plain, gz, bz2, zst, xz, lz4,\n"
         "or auto (found from the first bytes)"},
        {'T', "threads", true, "N",
         "decode bzip2, xz, zstd and indexed gzip on N threads\n(default: every core)"},
        {salvage_key, "salvage", false, "",
         "on damage, say what is skipped and go on with the records\n"
         "that check (payloads must be MessagePack); status 2"},
        {salvage_any_key, "salvage-any", false, "",
         "--salvage for payloads of any kind: records resume only\n"
         "where a new stream starts"},
        {salvage_unverified_key, "salvage-unverified", false, "",
         "--salvage that also prints the records a unit decoded\n"
         "before its check failed, unverified"},
        Cli::heading("Following:"),
        {'f', "follow", true, "HOW",
         "after the last record, wait for more and print each one\n"
         "as it is complete; HOW is descriptor (the default: the\n"
         "file opened) or name (the path, reopened when rotated)",
         true},
        {retry_key, "retry", false, "", "with -f, keep trying to open a FILE that is missing"},
        {pid_key, "pid", true, "PID", "with -f, end once process PID has ended"},
        {line_buffered_key, "line-buffered", false, "",
         "write each line as soon as it is complete"},
        Cli::heading("Index:"),
        {index_key, "index", false, "",
         "write FILE.rdx, an index of each FILE that --skip, --tail\n"
         "and --count start from; print nothing"},
        {index_spacing_key, "index-spacing", true, "S",
         "with --index, a checkpoint every S decompressed bytes\n"
         "(K, M or G after the number; default 8M)"},
        {no_index_key, "no-index", false, "", "read from the start even with a fresh FILE.rdx"},
        Cli::heading("Other:"),
        {'q', "quiet", false, "", "show no progress line on a terminal"}};
    return options;
}

// Signs, spaces and empty text give nothing rather than 0. Leading zeros are accepted, so "007" is
// 7.
std::optional<std::uint64_t> parse_record_count(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t count = 0;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const auto value = static_cast<std::uint64_t>(digit - '0');
        // Tests before multiplying, since the product itself could wrap. With count at
        // 1844674407370955161, a last digit of 5 gives exactly 2^64 - 1 and passes; for a 6 the
        // limit drops to 1844674407370955160 and the text is refused.
        if (count > (most - value) / 10) return std::nullopt;
        count = count * 10 + value;
    }
    return count;
}

std::optional<std::uint64_t> parse_byte_count(const std::string& text) {
    std::string digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        const char unit = digits.back();
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
        if (shift != 0) digits.pop_back();
    }
    const std::optional<std::uint64_t> count = parse_record_count(digits);
    constexpr std::uint64_t most = std::uint64_t{1} << 40;
    if (!count || *count == 0 || *count > (most >> shift)) return std::nullopt;
    return *count << shift;
}

namespace {

// -f and what only it takes; false after a usage error's line.
bool follow_options(const Cli::Command_line& line, const char* program, Dump_options& options) {
    for (const int key : {int{retry_key}, int{pid_key}}) {
        if (line.has(key) && !line.has('f')) {
            std::cerr << program << ": " << name_of(key) << " needs -f (--follow)" << std::endl;
            return false;
        }
    }
    if (!line.has('f')) return true;
    IO::Follow follow;
    const std::string& how = *line.value('f');
    if (how == "name") {
        follow.by = IO::Follow::By::name;
    } else if (!how.empty() && how != "descriptor") {
        std::cerr << "Invalid way [" << how
                  << "] for -f (--follow), one of descriptor, name is expected" << std::endl;
        return false;
    }
    follow.retry = line.has(retry_key);
    if (const std::string* text = line.value(pid_key)) {
        const std::optional<std::uint64_t> pid = parse_record_count(*text);
        if (!pid || *pid == 0 ||
            *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
            std::cerr << "Invalid process id [" << *text
                      << "] for --pid, a whole number from 1 is expected" << std::endl;
            return false;
        }
        follow.pid = static_cast<pid_t>(*pid);
    }
    if (line.operands.size() > 1) {
        std::cerr << program << ": -f (--follow) follows one file" << std::endl;
        return false;
    }
    options.follow = std::move(follow);
    return true;
}

}  // namespace

std::optional<Dump_options> dump_options(const Cli::Command_line& line, const char* program) {
    for (const auto& pair : exclusive) {
        if (line.has(pair.first) && line.has(pair.second)) {
            std::cerr << program << ": " << name_of(pair.first) << " and " << name_of(pair.second)
                      << " exclude each other" << std::endl;
            return std::nullopt;
        }
    }
    Dump_options options;
    options.format = line.has('j')   ? Line_format::json
                     : line.has('J') ? Line_format::jsonl
                                     : Line_format::hex;
    options.answer = line.has('c')         ? Answer::count
                     : line.has(stats_key) ? Answer::stats
                                           : Answer::lines;
    options.with_place = line.has(offsets_key);
    options.quiet = line.has('q');
    options.salvage = line.has(salvage_unverified_key) ? Salvage::unverified
                      : line.has(salvage_key)          ? Salvage::values
                      : line.has(salvage_any_key)      ? Salvage::any
                                                       : Salvage::off;
    for (const int key : {int{'n'}, int{skip_key}, int{tail_key}}) {
        const std::string* text = line.value(key);
        if (text == nullptr) continue;
        const std::optional<std::uint64_t> count = parse_record_count(*text);
        if (!count) {
            std::cerr << "Invalid record count [" << *text << "] for " << name_of(key)
                      << ", a whole number is expected" << std::endl;
            return std::nullopt;
        }
        if (key == 'n') options.selection.head = count;
        if (key == skip_key) options.selection.skip = *count;
        if (key == tail_key) options.selection.tail = count;
    }
    if (const std::string* text = line.value('F')) {
        options.input_format = IO::back_end_named(*text);
        if (!options.input_format) {
            std::cerr << "Invalid format [" << *text << "] for -F (--format), one of "
                      << IO::back_end_names << " is expected" << std::endl;
            return std::nullopt;
        }
    }
    options.make_index = line.has(index_key);
    options.use_index = !line.has(no_index_key);
    options.index_spacing = Index::default_spacing;
    if (const std::string* text = line.value(index_spacing_key)) {
        if (!options.make_index) {
            std::cerr << program << ": --index-spacing needs --index" << std::endl;
            return std::nullopt;
        }
        const std::optional<std::uint64_t> spacing = parse_byte_count(*text);
        if (!spacing) {
            std::cerr << "Invalid spacing [" << *text
                      << "] for --index-spacing, a number of bytes from 1 to 1024G is expected"
                      << std::endl;
            return std::nullopt;
        }
        options.index_spacing = *spacing;
    }
    int parsing = where_key;
    try {
        if (const std::string* text = line.value(where_key))
            options.where = std::make_shared<Query::Condition>(*text);
        parsing = select_key;
        if (const std::string* text = line.value(select_key))
            options.projection = std::make_shared<Query::Projection>(*text);
    } catch (const Query::Syntax_error& error) {
        std::cerr << program << ": " << name_of(parsing) << ": " << error.what() << std::endl;
        return std::nullopt;
    }
    options.line_buffered = line.has(line_buffered_key);
    if (!follow_options(line, program, options)) return std::nullopt;
    return options;
}
