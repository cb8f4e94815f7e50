#include <iostream>

#include "cli/command_line.h"
#include "cli/run.h"
#include "io/file.h"
#include "io/staged_file.h"
#include "recpack/pack_jsonl.h"
#include "recpack/pack_records.h"

// Writes the lines of standard input, hex or with -J JSON, as a record file.
// Exit status: 0 on success, 1 for usage and option errors, 2 for every other
// failure, which leaves the file as it was.
int main(int argc, char** argv) {
    const Cli::Command_line line = Cli::parse_command_line(
        argc, argv, "<file> [-a] [-J]", {{'a', "append", false}, {'J', "jsonl", false}});
    if (line.status != 0) return line.status;
    std::ios::sync_with_stdio(false);
    const auto pack = line.has('J') ? pack_jsonl : pack_records;
    return Cli::run([&] {
        IO::Staged_file staged(line.operands.front());
        {
            IO::File file(staged.get_path(), IO::write, staged.get_back_end());
            pack(std::cin, file);
            file.close_checked();
        }
        if (line.has('a'))
            staged.append_to_target();
        else
            staged.replace_target();
    });
}
