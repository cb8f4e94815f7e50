#pragma once

#include <string>

// The command line both tools share: "<file> [-X]" with one flag option that
// also has a long form, standing before or after the path; further paths are
// ignored.
struct Command_line {
    std::string path;
    bool flag;
    int status;  // 0 when the line is good; else the exit status, 1
};

// Writes the usage line ("Usage: <argv[0]> <file> [-X]"), or getopt_long's
// own message followed by "Unrecognized option", to standard error when the
// line is not good.
Command_line parse_command_line(int argc, char** argv, char flag_option, const char* long_name);
