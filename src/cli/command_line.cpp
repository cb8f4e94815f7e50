#include "cli/command_line.h"

#include <getopt.h>

#include <iostream>

namespace Cli {

bool Command_line::has(char short_name) const noexcept {
    for (const auto& found : options)
        if (found.first == short_name) return true;
    return false;
}

const std::string* Command_line::value(char short_name) const noexcept {
    const std::string* last = nullptr;
    for (const auto& found : options)
        if (found.first == short_name) last = &found.second;
    return last;
}

int usage_error(const char* program, const std::string& usage) {
    std::cerr << "Usage: " << program << ' ' << usage << std::endl;
    return 1;
}

Command_line parse_command_line(int argc, char** argv, const std::string& usage,
                                const std::vector<Option>& options) {
    Command_line line{{}, {}, 0};
    if (argc < 2) {
        line.status = usage_error(argv[0], usage);
        return line;
    }
    // A leading '-' hands operands back in order as option 1, so options may
    // follow them even where POSIXLY_CORRECT stops glibc's permutation.
    std::string short_options = "-";
    std::vector<option> long_options;
    for (const Option& known : options) {
        short_options += known.short_name;
        if (known.has_argument) short_options += ':';
        long_options.push_back({known.long_name,
                                known.has_argument ? required_argument : no_argument, nullptr,
                                known.short_name});
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
    // 0 restarts the scanner.
    optind = 0;
    for (int found; (found = getopt_long(argc, argv, short_options.c_str(), long_options.data(),
                                         nullptr)) != -1;) {
        if (found == 1) {
            line.operands.emplace_back(optarg);
            continue;
        }
        bool known = false;
        for (const Option& option : options) known = known || found == option.short_name;
        if (!known) {
            std::cerr << "Unrecognized option" << std::endl;
            line.status = 1;
            return line;
        }
        line.options.emplace_back(static_cast<char>(found), optarg != nullptr ? optarg : "");
    }
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
    if (line.operands.empty()) line.status = usage_error(argv[0], usage);
    return line;
}

}  // namespace Cli
