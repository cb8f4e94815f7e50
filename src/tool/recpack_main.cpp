#include <getopt.h>

#include <iostream>
#include <new>
#include <string>

#include "io/file.h"
#include "tool/pack_records.h"
#include "tool/staged_file.h"

namespace {

const option long_options[] = {
    {"append", no_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};

int usage(const char* program) {
    std::cerr << "Usage: " << program << " <file> [-a]" << std::endl;
    return 1;
}

}  // namespace

// Writes the hex lines of standard input as a record file. Exit status: 0 on
// success, 1 for usage and option errors, 2 for every other failure, which
// leaves the file as it was.
int main(int argc, char** argv) {
    if (argc < 2) return usage(argv[0]);

    bool append = false;
    optind = 0;
    for (int option; (option = getopt_long(argc, argv, "a", long_options, nullptr)) != -1;) {
        if (option != 'a') {
            std::cerr << "Unrecognized option" << std::endl;
            return 1;
        }
        append = true;
    }
    if (optind >= argc) return usage(argv[0]);
    const std::string path = argv[optind];

    std::ios::sync_with_stdio(false);
    try {
        Staged_file staged(path);
        {
            IO::File file(staged.get_path(), IO::write);
            pack_records(std::cin, file);
            file.close_checked();
        }
        if (append)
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
