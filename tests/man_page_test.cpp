// The man pages, as configured for installing, and the tools agree: each
// page's OPTIONS entries are the options --help lists, in the same order and
// spelling, and its header names the version --version prints.
#include <gtest/gtest.h>

#include <sstream>

#include "support.h"

namespace {

struct Tool {
    const char* name;
    std::string binary;
};

const Tool tools[] = {{"recdump", RECDUMP_BINARY}, {"recpack", RECPACK_BINARY}};

std::string man_page(const char* name) {
    return test::read_file(std::string(RECDUMP_BUILD_DIR) + "/man/" + name + ".1");
}

// The arguments of a macro line: quoted strings or blank-separated words.
std::vector<std::string> macro_arguments(const std::string& line) {
    std::vector<std::string> arguments;
    std::size_t at = line.find(' ');
    while (at != std::string::npos && at < line.size()) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) break;
        std::size_t end;
        if (line[at] == '"') {
            end = line.find('"', at + 1);
            arguments.push_back(line.substr(at + 1, end - at - 1));
            at = end == std::string::npos ? end : end + 1;
        } else {
            end = line.find(' ', at);
            arguments.push_back(line.substr(at, end == std::string::npos ? end : end - at));
            at = end;
        }
    }
    return arguments;
}

// The text a tag line such as `.BR \-j ", " \-\-json` prints: "-j, --json".
// Two-font macros (.BR, .BI, .IR ...) join their arguments directly, .B and
// .I with a blank; font escapes print nothing.
std::string tag_text(const std::string& line) {
    const std::string macro = line.substr(0, line.find(' '));
    const bool alternating = macro.size() == 3;
    std::string text;
    for (const std::string& argument : macro_arguments(line)) {
        if (!text.empty() && !alternating) text += ' ';
        text += argument;
    }
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\-") == 0) {
            plain += '-';
            ++i;
        } else if (text.compare(i, 2, "\\f") == 0) {
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

std::vector<std::string> man_options(const std::string& page) {
    std::istringstream lines(page);
    std::vector<std::string> options;
    bool in_options = false;
    for (std::string line, previous; std::getline(lines, line); previous = line) {
        if (line.compare(0, 4, ".SH ") == 0) in_options = line == ".SH OPTIONS";
        if (in_options && previous == ".TP") options.push_back(tag_text(line));
    }
    return options;
}

// "  -j, --json     print ..." gives "-j, --json"; a long-only option's
// "      --skip K     start ..." gives "--skip K".
std::vector<std::string> help_options(const std::string& help) {
    std::istringstream lines(help);
    std::vector<std::string> options;
    for (std::string line; std::getline(lines, line);) {
        std::size_t start;
        if (line.compare(0, 3, "  -") == 0)
            start = 2;
        else if (line.compare(0, 8, "      --") == 0)
            start = 6;
        else
            continue;
        options.push_back(line.substr(start, line.find("  ", start) - start));
    }
    return options;
}

TEST(Man_page, ListsTheOptionsHelpLists) {
    for (const Tool& tool : tools) {
        const test::Run_result help = test::run(tool.binary, {tool.name, "--help"});
        ASSERT_EQ(help.status, 0) << tool.name;
        const std::vector<std::string> listed = help_options(help.out);
        EXPECT_GE(listed.size(), 3u) << help.out;
        EXPECT_EQ(man_options(man_page(tool.name)), listed) << tool.name;
    }
}

TEST(Man_page, HeaderNamesTheVersion) {
    for (const Tool& tool : tools) {
        const test::Run_result version = test::run(tool.binary, {tool.name, "--version"});
        ASSERT_EQ(version.status, 0) << tool.name;
        const std::string page = man_page(tool.name);
        const std::string header = page.substr(0, page.find('\n'));
        ASSERT_EQ(header.compare(0, 4, ".TH "), 0) << header;
        const std::vector<std::string> fields = macro_arguments(header);
        ASSERT_GE(fields.size(), 4u) << header;
        EXPECT_EQ(fields[3], std::string("recdump ") + RECDUMP_VERSION) << tool.name;
        EXPECT_EQ(version.out, std::string(tool.name) + " " + RECDUMP_VERSION + "\n");
    }
}

TEST(Man_page, TagTextReadsTheForms) {
    EXPECT_EQ(tag_text(".BR \\-j \", \" \\-\\-json"), "-j, --json");
    EXPECT_EQ(tag_text(".BR \\-T \", \" \\-\\-threads \" \\fIN\\fR\""), "-T, --threads N");
    EXPECT_EQ(tag_text(".B \\-x, \\-\\-long"), "-x, --long");
    EXPECT_EQ(help_options("Usage: x\n  -T, --threads N  decode\n      --skip K     start\n"
                           "                   more of it\nHeading:\n  -h, --help\n"),
              (std::vector<std::string>{"-T, --threads N", "--skip K", "-h, --help"}));
    EXPECT_EQ(tag_text(".BR \\-\\-skip \" \\fIK\\fR\""), "--skip K");
}

}  // namespace
