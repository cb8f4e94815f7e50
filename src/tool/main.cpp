#include <getopt.h>

#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include "io/file.h"
#include "tool/record_loop.h"

namespace {

const option long_options[] = {
    {"json", no_argument, nullptr, 'j'},
    {nullptr, 0, nullptr, 0},
};

int usage(const char* program) {
    std::cerr << "Usage: " << program << " <file> [-j]" << std::endl;
    return 1;
}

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
    if (argc < 2) return usage(argv[0]);

    bool json = false;
    optind = 0;
    for (int option; (option = getopt_long(argc, argv, "j", long_options, nullptr)) != -1;) {
        if (option != 'j') {
            std::cerr << "Unrecognized option" << std::endl;
            return 1;
        }
        json = true;
    }
    if (optind >= argc) return usage(argv[0]);
    const std::string path = argv[optind];

    try {
        IO::File file(path, IO::read);
        dump_records(file, json);
        finish_output();
        return 0;
    } catch (const std::bad_alloc&) {
        return fail("[main()] - Error: [Memory error] - Description: [Out of memory]");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}
