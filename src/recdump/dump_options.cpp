#include "recdump/dump_options.h"

#include <iostream>
#include <limits>

namespace {

// How messages name an option: "-n (--head)", or "--skip".
struct Named {
    int key;
    const char* name;
};

const Named names[] = {{'j', "-j (--json)"},       {'J', "-J (--jsonl)"},
                       {'c', "-c (--count)"},      {stats_key, "--stats"},
                       {offsets_key, "--offsets"}, {'n', "-n (--head)"},
                       {skip_key, "--skip"},       {tail_key, "--tail"},
                       {salvage_key, "--salvage"}, {salvage_any_key, "--salvage-any"},
                       {where_key, "--where"},     {select_key, "--select"}};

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
    {'c', select_key},
};

}  // namespace

const Cli::Usage& recdump_usage() {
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
        {'T', "threads", true, "N", "decode bzip2, xz and zstd on N threads (default: every core)"},
        {salvage_key, "salvage", false, "",
         "on damage, say what is skipped and go on with the records\n"
         "that check (payloads must be MessagePack); status 2"},
        {salvage_any_key, "salvage-any", false, "",
         "--salvage for payloads of any kind: records resume only\n"
         "where a new stream starts"},
        Cli::heading("Other:"),
        {'q', "quiet", false, "", "show no progress line on a terminal"}};
    return options;
}

std::optional<std::uint64_t> parse_record_count(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t count = 0;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const auto value = static_cast<std::uint64_t>(digit - '0');
        if (count > (most - value) / 10) return std::nullopt;
        count = count * 10 + value;
    }
    return count;
}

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
    options.salvage = line.has(salvage_key)       ? Salvage::values
                      : line.has(salvage_any_key) ? Salvage::any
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
    return options;
}
