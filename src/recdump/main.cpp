#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/command_line.h"
#include "cli/run.h"
#include "io/file.h"
#include "recdump/record_loop.h"

// Exit status: 0 when the file ended cleanly after a complete record, 1 for
// usage and option errors, 2 for every failure after the command line.
int main(int argc, char** argv) {
    const Cli::Command_line line = Cli::parse_command_line(
        argc, argv, "<file> [-j]", {{'j', "json", false}, {'J', "jsonl", false}});
    if (line.status != 0) return line.status;
    if (line.has('j') && line.has('J')) {
        std::cerr << argv[0] << ": -j (--json) and -J (--jsonl) exclude each other" << std::endl;
        return 1;
    }
    const Line_format format = line.has('j')   ? Line_format::json
                               : line.has('J') ? Line_format::jsonl
                                               : Line_format::hex;
    // Hex and JSON Lines leave in large blocks; a terminal keeps its line
    // buffering.
    static char buffer[1 << 16];
    if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    // JSON-like lines go through std::cout alone, which then needs no stdio below it.
    if (format == Line_format::json) std::ios::sync_with_stdio(false);
    return Cli::run([&] {
        IO::File file(line.operands.front(), IO::read);
        dump_records(file, format);
        finish_output();
    });
}
