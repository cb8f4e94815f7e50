#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/command_line.h"
#include "cli/run.h"
#include "io/file.h"
#include "recdump/record_loop.h"
#include "recdump/thread_count.h"

// Exit status: 0 when the file ended cleanly after a complete record, 1 for
// usage and option errors, 2 for every failure after the command line.
int main(int argc, char** argv) {
    const Cli::Command_line line = Cli::parse_command_line(
        argc, argv, "<file> [-j]", {{'j', "json", false}, {'T', "threads", true}});
    if (line.status != 0) return line.status;
    const std::optional<unsigned> threads = thread_count(line);
    if (!threads) return 1;
    const bool json = line.has('j');
    // Hex lines leave in large blocks; a terminal keeps its line buffering.
    if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // JSON lines go through std::cout alone, which then needs no stdio below it.
    if (json) std::ios::sync_with_stdio(false);
    return Cli::run([&] {
        IO::File file(line.operands.front(), IO::read);
        file.set_threads(*threads);
        dump_records(file, json);
        finish_output();
    });
}
