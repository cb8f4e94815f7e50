#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Cli {

// Keys of options that have a long form only: long_only, long_only + 1, ...
constexpr int long_only = 256;

// One option of a program: its key (the short letter, or a key from
// long_only up for an option with a long form only), its long form, and what
// --help says of it: "  -<short>, --<long> <argument>  <help>", or
// "      --<long> <argument>  <help>". A '\n' in the help continues it on a
// further line under the first.
//
// An entry without a long name is a heading: --help prints a blank line,
// then its help text as a line of its own. An entry with an empty long name
// has no line in --help (digit_words()): the help of another names it.
//
// An option whose argument is optional takes it in its long form only,
// joined by '=' ("--<long>[=<argument>]"); its short form takes none.
struct Option {
    int key;
    const char* long_name;
    bool has_argument;
    const char* argument_name = "ARG";  // shown only when has_argument
    const char* help = "";
    bool argument_optional = false;  // with has_argument
};

inline Option heading(const char* text) {
    return {0, nullptr, false, "", text};
}

// The key under which a word of digits after '-' comes ("-9", "-12", as
// compression tools take levels): once digit_words() is among the options,
// each such run of digits is one option of this key, the digits its
// argument ("-12" is "12", not 1 then 2; "-1 -2" is "1", then "2").
constexpr int digits_key = -1;

inline Option digit_words() {
    return {digits_key, "", false, "", ""};
}

// What a program says of its command line, after "Usage: <argv[0]> ".
struct Usage {
    std::string line;         // on a usage error: "<file> [-j]"
    std::string synopsis;     // first line of --help: "[OPTION]... FILE..."
    std::string description;  // --help's lines before the options, each ended by '\n'
};

// What the scanner found, in command-line order. Options and operands may be
// mixed in any order, whatever the environment says (POSIXLY_CORRECT too);
// after "--" everything is an operand.
struct Command_line {
    std::vector<std::string> operands;
    std::vector<std::pair<int, std::string>> options;  // key, argument
    // Set when the command line has been answered already (help, version, or
    // a usage or option error): the program ends at once with this status.
    std::optional<int> exit_status;

    bool has(int key) const noexcept;
    // The last argument given to the option, or null.
    const std::string* value(int key) const noexcept;
};

// Scans argv with getopt_long for `options` and the two every program has,
// -h/--help and -V/--version.
// - With no argument at all, or no operand: "Usage: <argv[0]> <usage.line>"
//   on standard error, status 1.
// - An unknown option (or an argument where none is taken): getopt_long's own
//   message, then "Unrecognized option", then "Try '<argv[0]> --help'." on
//   standard error, status 1.
// - --help: help_text() on standard output, status 0. --version: "<name>
//   <version>" on standard output, status 0; the name is argv[0]'s last
//   component. Either ends the scan where it stands: options before it have
//   been checked, those after it are not.
Command_line parse_command_line(int argc, char** argv, const Usage& usage,
                                const std::vector<Option>& options);

// Writes the usage line to standard error; returns 1.
int usage_error(const char* program, const std::string& usage);

// The text --help prints, each line ended by a newline: "Usage: <program>
// <synopsis>", the description, then the options' lines.
std::string help_text(const char* program, const Usage& usage, const std::vector<Option>& options);

}  // namespace Cli
