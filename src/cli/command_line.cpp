#include "cli/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/output_error.h"

namespace Cli {

namespace {

const Option help_option{'h', "help", false, "", "print this help and exit"};
const Option version_option{'V', "version", false, "", "print the version and exit"};

bool is_heading(const Option& option) noexcept {
    return option.long_name == nullptr;
}

// Listed in --help: neither a heading nor digit_words().
bool is_listed(const Option& option) noexcept {
    return !is_heading(option) && *option.long_name != '\0';
}

// The key is the letter itself, so one from 256 up, beyond an unsigned char, has a long form
// alone; a heading's 0 fails too.
bool has_short_form(const Option& option) noexcept {
    return option.key > 0 && option.key < long_only;
}

// "  -x, --long ARG", or "      --long ARG" where there is no short form, so
// that long forms stand in one column.
std::string left_column(const Option& option) {
    std::string text = has_short_form(option)
                           ? std::string("  -") + static_cast<char>(option.key) + ", --"
                           : std::string("      --");
    text += option.long_name;
    if (option.has_argument && option.argument_optional)
        text += std::string("[=") + option.argument_name + ']';
    else if (option.has_argument)
        text += std::string(" ") + option.argument_name;
    return text;
}

// Writes the answer to --help or --version; returns its exit status, 2 with
// one line on standard error when standard output cannot take it.
int answer(const std::string& text) {
    // Cleared so that a failure is not reported with the number of some earlier one.
    errno = 0;
    std::cout << text << std::flush;
    if (std::cout && std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
    std::cerr << output_error("Cli::parse_command_line()", errno).what() << std::endl;
    return 2;
}

}  // namespace

bool Command_line::has(int key) const noexcept {
    for (const auto& found : options)
        if (found.first == key) return true;
    return false;
}

const std::string* Command_line::value(int key) const noexcept {
    // There is no early return, so -x 1 -x 2 yields "2". The pointer goes into options and lasts
    // until that vector changes.
    const std::string* last = nullptr;
    for (const auto& found : options)
        if (found.first == key) last = &found.second;
    return last;
}

int usage_error(const char* program, const std::string& usage) {
    std::cerr << "Usage: " << program << ' ' << usage << std::endl;
    return 1;
}

std::string help_text(const char* program, const Usage& usage, const std::vector<Option>& options) {
    std::vector<Option> all = options;
    all.push_back(help_option);
    all.push_back(version_option);
    std::size_t width = 0;
    for (const Option& option : all)
        if (is_listed(option)) width = std::max(width, left_column(option).size());
    std::string text = std::string("Usage: ") + program + ' ' + usage.synopsis + '\n';
    text += usage.description;
    for (const Option& option : all) {
        if (is_heading(option)) {
            text += std::string("\n") + option.help + '\n';
            continue;
        }
        if (!is_listed(option)) continue;
        std::string line = left_column(option);
        if (*option.help != '\0') {
            const std::string indent(width + 2, ' ');
            line += std::string(width + 2 - line.size(), ' ');
            for (const char* c = option.help; *c != '\0'; ++c)
                line += *c == '\n' ? '\n' + indent : std::string(1, *c);
        }
        text += line + '\n';
    }
    return text;
}

Command_line parse_command_line(int argc, char** argv, const Usage& usage,
                                const std::vector<Option>& options) {
    Command_line line{{}, {}, std::nullopt};
    if (argc < 2) {
        line.exit_status = usage_error(argv[0], usage.line);
        return line;
    }
    std::vector<Option> all = options;
    all.push_back(help_option);
    all.push_back(version_option);
    // A leading '-' hands operands back in order as option 1, so options may
    // follow them even where POSIXLY_CORRECT stops glibc's permutation.
    std::string short_options = "-";
    std::vector<option> long_options;
    bool digits = false;
    for (const Option& known : all) {
        if (is_heading(known)) continue;
        if (known.key == digits_key) {
            digits = true;
            short_options += "0123456789";
            continue;
        }
        if (has_short_form(known)) {
            short_options += static_cast<char>(known.key);
            if (known.has_argument && !known.argument_optional) short_options += ':';
        }
        if (!is_listed(known)) continue;
        const int argument = !known.has_argument       ? no_argument
                             : known.argument_optional ? optional_argument
                                                       : required_argument;
        long_options.push_back({known.long_name, argument, nullptr, known.key});
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
    // 0 restarts the scanner.
    optind = 0;
    // The word of the last digit scanned: getopt moves optind past a word
    // only with its last character.
    int digit_word = -1;
    for (int word = 1, found; (found = getopt_long(argc, argv, short_options.c_str(),
                                                   long_options.data(), nullptr)) != -1;
         word = optind) {
        if (digits && found >= '0' && found <= '9') {
            if (digit_word == word && !line.options.empty())
                line.options.back().second += static_cast<char>(found);
            else
                line.options.emplace_back(digits_key, std::string(1, static_cast<char>(found)));
            digit_word = word;
            continue;
        }
        digit_word = -1;
        if (found == 1) {
            line.operands.emplace_back(optarg);
            continue;
        }
        if (found == help_option.key) {
            line.exit_status = answer(help_text(argv[0], usage, options));
            return line;
        }
        if (found == version_option.key) {
            const char* slash = std::strrchr(argv[0], '/');
            line.exit_status = answer(std::string(slash != nullptr ? slash + 1 : argv[0]) + ' ' +
                                      RECDUMP_VERSION + '\n');
            return line;
        }
        bool known = false;
        for (const Option& option : options)
            known = known || (!is_heading(option) && found == option.key);
        if (!known) {
            std::cerr << "Unrecognized option" << std::endl;
            std::cerr << "Try '" << argv[0] << " --help'." << std::endl;
            line.exit_status = 1;
            return line;
        }
        line.options.emplace_back(found, optarg != nullptr ? optarg : "");
    }
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(argv[i]);
    if (line.operands.empty()) line.exit_status = usage_error(argv[0], usage.line);
    return line;
}

}  // namespace Cli
