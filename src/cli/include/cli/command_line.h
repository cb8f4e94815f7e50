#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Cli {

// One option of a program: a short letter, its long form, and what --help
// says of it: "-<short>, --<long> <argument>  <help>".
struct Option {
    char short_name;
    const char* long_name;
    bool has_argument;
    const char* argument_name = "ARG";  // shown only when has_argument
    const char* help = "";
};

// What the scanner found, in command-line order. Options and operands may be
// mixed in any order, whatever the environment says (POSIXLY_CORRECT too);
// after "--" everything is an operand.
struct Command_line {
    std::vector<std::string> operands;
    std::vector<std::pair<char, std::string>> options;  // letter, argument
    // Set when the command line has been answered already (help, version, or
    // a usage or option error): the program ends at once with this status.
    std::optional<int> exit_status;

    bool has(char short_name) const noexcept;
    // The last argument given to the option, or null.
    const std::string* value(char short_name) const noexcept;
};

// Scans argv with getopt_long for `options` and the two every program has,
// -h/--help and -V/--version.
// - With no argument at all, or no operand: "Usage: <argv[0]> <usage>" on
//   standard error, status 1.
// - An unknown option (or an argument where none is taken): getopt_long's own
//   message, then "Unrecognized option" on standard error, status 1.
// - --help: the usage line, then one line per option, on standard output,
//   status 0. --version: "<name> <version>" on standard output, status 0;
//   the name is argv[0]'s last component. Either ends the scan where it
//   stands: options before it have been checked, those after it are not.
Command_line parse_command_line(int argc, char** argv, const std::string& usage,
                                const std::vector<Option>& options);

// Writes the usage line to standard error; returns 1.
int usage_error(const char* program, const std::string& usage);

// The text --help prints, each line ended by a newline.
std::string help_text(const char* program, const std::string& usage,
                      const std::vector<Option>& options);

}  // namespace Cli
