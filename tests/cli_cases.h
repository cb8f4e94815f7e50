#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support.h"

namespace test {

// One run of a program from the command line, as data: its arguments and
// standard input, and the standard output, standard error and exit status
// it must give. Adding a case is adding a row.
struct Cli_case {
    std::string name;               // names the case in failures and in test names
    std::vector<std::string> args;  // after argv[0]; an argument "FILE" stands for the run's file
    Bytes file;                     // what Cli_test writes to that file
    // Exact standard output, a long one reported by its size; none: left to `check`.
    std::optional<std::string> out;
    // Exact standard error, "FILE" in it replaced; none: left to `check`.
    std::optional<std::string> err;
    int status = 0;                             // always compared
    std::optional<Bytes> input = std::nullopt;  // standard input; none: /dev/null
    // Checks of what the exact texts cannot say (a part of a line, a file
    // written), run after the comparisons; may be empty.
    std::function<void(const Run_result&)> check = nullptr;
};

void PrintTo(const Cli_case& c, std::ostream* os);

// The case's name as a test name.
std::string case_name(const ::testing::TestParamInfo<Cli_case>& info);

// Runs `program` with `args` after its name.
Run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                    const Run_options& options = {});

// Runs `program` with the case's arguments, "FILE" standing for `file`, and
// its standard input if it has one, else that of `options`.
Run_result run_case(const std::string& program, const Cli_case& c, const std::string& file = "",
                    Run_options options = {});

// Runs the case and checks its output, status and own check; the failures
// name the case.
void expect_case(const std::string& program, const Cli_case& c, const std::string& file = "",
                 const Run_options& options = {});

// A check that standard error is one line holding `part`.
std::function<void(const Run_result&)> err_line_with(const std::string& part);

// Cases as test parameters, each run in a fresh directory on its file.
class Cli_test : public Temp_dir_test, public ::testing::WithParamInterface<Cli_case> {
protected:
    // Writes the case's file as data.rec and expects the case of `program` on it.
    void expect_param(const std::string& program);
};

}  // namespace test
