#include <iostream>

#include "cli/command_line.h"
#include "cli/progress.h"
#include "cli/run.h"
#include "cli/standard_output.h"
#include "io/file.h"
#include "recdump/record_loop.h"
#include "recdump/thread_count.h"

// Exit status: 0 when the file ended cleanly after a complete record, 1 for
// usage and option errors, 2 for every failure after the command line.
int main(int argc, char** argv) {
    const Cli::Command_line line = Cli::parse_command_line(
        argc, argv, "<file> [-j]",
        {{'j', "json", false, "", "print each payload's MessagePack value as a JSON-like line"},
         {'T', "threads", true, "N", "decode bzip2 files on N threads (default: every core)"},
         {'q', "quiet", false, "", "show no progress line on a terminal"}});
    if (line.exit_status) return *line.exit_status;
    const std::optional<unsigned> threads = thread_count(line);
    if (!threads) return 1;
    const bool json = line.has('j');
    // Hex lines leave in large blocks.
    Cli::buffer_standard_output();
    // JSON lines go through std::cout alone, which then needs no stdio below it.
    if (json) std::ios::sync_with_stdio(false);
    Cli::Progress progress("recdump", Cli::progress_wanted(line.has('q')));
    return Cli::run(
        [&] {
            IO::File file(line.operands.front(), IO::read);
            file.set_threads(*threads);
            progress.start(file.get_input_size(), [&file] { return file.get_input_offset(); });
            dump_records(file, json, &progress);
            finish_output();
        },
        &progress);
}
