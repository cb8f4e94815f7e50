#include <unistd.h>

#include "cli/command_line.h"
#include "cli/run.h"
#include "recpack/input.h"
#include "recpack/pack_records.h"
#include "recpack/write_record_file.h"

// Writes the hex lines of standard input as a record file. Exit status: 0 on
// success, 1 for usage and option errors, 2 for every other failure, which
// leaves the file as it was.
int main(int argc, char** argv) {
    const std::string usage = "<file> [-a]";
    const Cli::Command_line line =
        Cli::parse_command_line(argc, argv, usage, {{'a', "append", false}});
    if (line.status != 0) return line.status;
    if (line.operands.size() != 1) return Cli::usage_error(argv[0], usage);
    return Cli::run([&] {
        Input input(STDIN_FILENO, "standard input");
        write_record_file(line.operands.front(), line.has('a') ? IO::append : IO::write,
                          [&](IO::File& file) { pack_records(input, file); });
    });
}
