#include <iostream>

#include "cli/command_line.h"
#include "cli/run.h"
#include "io/file.h"
#include "io/staged_file.h"
#include "recpack/pack_jsonl.h"
#include "recpack/pack_records.h"

// Writes the lines of standard input, hex or with -J JSON, as a record file,
// or to standard output for "-". Exit status: 0 on success, 1 for usage and
// option errors, 2 for every other failure, which leaves the file as it was.
int main(int argc, char** argv) {
    const Cli::Command_line line = Cli::parse_command_line(
        argc, argv, "<file> [-a] [-J]",
        {{'a', "append", false, "", "add the records after the file's contents"},
         {'J', "jsonl", false, "", "read one JSON text per line instead of hex"}});
    if (line.exit_status) return *line.exit_status;
    const std::string& target = line.operands.front();
    const bool append = line.has('a');
    if (append && IO::is_standard_stream(target)) {
        std::cerr << "Cannot append to standard output" << std::endl;
        return 1;
    }
    std::ios::sync_with_stdio(false);
    const auto pack = line.has('J') ? pack_jsonl : pack_records;
    return Cli::run([&] {
        if (IO::is_standard_stream(target)) {
            IO::File out(target, IO::write);
            pack(std::cin, out);
            out.close_checked();
            return;
        }
        IO::Staged_file staged(target);
        {
            IO::File file(staged.get_path(), IO::write, staged.get_back_end());
            pack(std::cin, file);
            file.close_checked();
        }
        if (append)
            staged.append_to_target();
        else
            staged.replace_target();
    });
}
