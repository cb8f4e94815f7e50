#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <new>

#include "io/file.h"
#include "tool/command_line.h"
#include "tool/record_loop.h"

namespace {

// Lines already printed go out before the message that ends the run.
int fail(const char* message) {
    std::fflush(stdout);
    std::cerr << message << std::endl;
    return 2;
}

}  // namespace

// Exit status: 0 when the file ended cleanly after a complete record, 1 for
// usage and option errors, 2 for every failure after the command line.
int main(int argc, char** argv) {
    const Command_line line = parse_command_line(argc, argv, 'j', "json");
    if (line.status != 0) return line.status;
    // Hex lines leave in large blocks; a terminal keeps its line buffering.
    if (isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // JSON lines go through std::cout alone, which then needs no stdio below it.
    if (line.flag) std::ios::sync_with_stdio(false);
    try {
        IO::File file(line.path, IO::read);
        dump_records(file, line.flag);
        finish_output();
        return 0;
    } catch (const std::bad_alloc&) {
        return fail("[main()] - Error: [Memory error] - Description: [Out of memory]");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}
