#include <iostream>

#include "cli/command_line.h"
#include "cli/progress.h"
#include "cli/run.h"
#include "cli/standard_descriptors.h"
#include "cli/standard_output.h"
#include "io/file.h"
#include "recdump/dump_options.h"
#include "recdump/dump_run.h"
#include "recdump/thread_count.h"

// Exit status: 0 when the file ended cleanly after a complete record (or -n
// had its records), 1 for usage and option errors, 2 for every failure after
// the command line.
int main(int argc, char** argv) {
    Cli::guard_standard_descriptors();
    const Cli::Command_line line =
        Cli::parse_command_line(argc, argv, recdump_usage(), recdump_options());
    if (line.exit_status) return *line.exit_status;
    const std::optional<Dump_options> options = dump_options(line, argv[0]);
    if (!options) return 1;
    const std::optional<unsigned> threads = thread_count(line);
    if (!threads) return 1;
    // Hex and JSON Lines leave in large blocks.
    Cli::buffer_standard_output();
    // JSON-like lines go through std::cout alone, which then needs no stdio below it.
    if (options->format == Line_format::json) std::ios::sync_with_stdio(false);
    Cli::Progress progress("recdump", Cli::progress_wanted(options->quiet));
    return Cli::run(
        [&] {
            Dump_run run(*options, &progress);
            const std::string& name = line.operands.front();
            IO::File file(name, IO::read);
            file.set_threads(*threads);
            progress.start(file.get_input_size(), [&file] { return file.get_input_offset(); });
            run.read(file, name);
            run.finish();
        },
        &progress);
}
