#pragma once

#include <string>
#include <vector>

namespace Cli {

// One option of a program: a short letter and its long form.
struct Option {
    char short_name;
    const char* long_name;
    bool has_argument;
};

// What the scanner found, in command-line order. Options and operands may be
// mixed in any order, whatever the environment says (POSIXLY_CORRECT too);
// after "--" everything is an operand.
struct Command_line {
    std::vector<std::string> operands;
    std::vector<std::pair<char, std::string>> options;  // letter, argument
    int status;  // 0 when the line is good; else the exit status, 1

    bool has(char short_name) const noexcept;
    // The last argument given to the option, or null.
    const std::string* value(char short_name) const noexcept;
};

// Scans argv with getopt_long. With no argument at all, or no operand, writes
// "Usage: <argv[0]> <usage>" to standard error; for an unknown option (or an
// argument where none is taken) getopt_long's own message and then
// "Unrecognized option". Either way status is 1.
Command_line parse_command_line(int argc, char** argv, const std::string& usage,
                                const std::vector<Option>& options);

// Writes the usage line to standard error; returns 1.
int usage_error(const char* program, const std::string& usage);

}  // namespace Cli
