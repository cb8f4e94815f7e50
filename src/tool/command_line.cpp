/*
 * Turns argv into a path, a flag and a status, reporting a bad line on standard error and
 * returning status 1 instead of exiting.
 */
#include "tool/command_line.h"

#include <getopt.h>

#include <iostream>

Command_line parse_command_line(int argc, char** argv, char flag_option, const char* long_name) {
    const std::string usage = std::string("Usage: ") + argv[0] + " <file> [-" + flag_option + "]";
    if (argc < 2) {
        std::cerr << usage << std::endl;
        return {"", false, 1};
    }
    // With a null flag pointer, getopt_long returns flag_option for the long form too, so the loop
    // sees one value for both spellings.
    const option long_options[] = {
        {long_name, no_argument, nullptr, flag_option},
        {nullptr, 0, nullptr, 0},
    };
    const char short_options[] = {flag_option, '\0'};
    bool flag = false;
    // 0 restarts the scanner with its default argument permutation.
    optind = 0;
    for (int found;
         (found = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        if (found != flag_option) {
            std::cerr << "Unrecognized option" << std::endl;
            return {"", false, 1};
        }
        flag = true;
    }
    // Permutation has moved the non-options behind the options, so optind is the first path, or
    // argc when only options were given.
    if (optind >= argc) {
        std::cerr << usage << std::endl;
        return {"", false, 1};
    }
    return {argv[optind], flag, 0};
}
