#include <iostream>
#include <new>

#include "io/file.h"
#include "tool/command_line.h"
#include "tool/pack_records.h"
#include "tool/staged_file.h"

// Writes the hex lines of standard input as a record file. Exit status: 0 on
// success, 1 for usage and option errors, 2 for every other failure, which
// leaves the file as it was.
int main(int argc, char** argv) {
    const Command_line line = parse_command_line(argc, argv, 'a', "append");
    if (line.status != 0) return line.status;
    std::ios::sync_with_stdio(false);
    try {
        Staged_file staged(line.path);
        {
            IO::File file(staged.get_path(), IO::write);
            pack_records(std::cin, file);
            file.close_checked();
        }
        if (line.flag)
            staged.append_to_target();
        else
            staged.replace_target();
        return 0;
    } catch (const std::bad_alloc&) {
        std::cerr << "[main()] - Error: [Memory error] - Description: [Out of memory]" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
    }
    return 2;
}
