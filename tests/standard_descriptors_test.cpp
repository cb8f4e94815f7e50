// Both tools started with a standard descriptor closed: no file they open
// takes its number, a closed standard input fails recpack before anything is
// written, and a closed standard output still makes output fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "recpack_fixture.h"

namespace {

const std::string closed_input =
    "[Input::check_readable()] - Error: [IO error] - Description: [Cannot read standard input, "
    "error 9 (Bad file descriptor)]\n";

struct Closed_case {
    const char* name;
    std::string program;
    std::vector<std::string> args;  // "FILE" stands for the target, "NEW" for a missing one
    int closed;                     // the descriptor the run starts without
    std::string input;
    int status;
    std::string err;  // exact; "*" followed by text: contains the text
    bool written;     // whether FILE then holds the records "01" and "02"
};

class Standard_descriptors : public test::Recpack_test {};

TEST_F(Standard_descriptors, AClosedOneIsNeverTakenByAFileOfTheRun) {
    const Closed_case cases[] = {
        // The temporary file or the target once took descriptor 0 and was read as the input.
        {"replace, input closed",
         test::recpack,
         {"recpack", "FILE"},
         0,
         "",
         2,
         closed_input,
         false},
        {"append, input closed",
         test::recpack,
         {"recpack", "FILE", "-a"},
         0,
         "",
         2,
         closed_input,
         false},
        {"append to a new file, input closed",
         test::recpack,
         {"recpack", "NEW", "-a"},
         0,
         "",
         2,
         closed_input,
         false},
        {"JSON Lines, input closed",
         test::recpack,
         {"recpack", "FILE", "-J"},
         0,
         "",
         2,
         closed_input,
         false},
        {"standard output, input closed",
         test::recpack,
         {"recpack", "-"},
         0,
         "",
         2,
         closed_input,
         false},
        // Messages to a closed standard error go nowhere, and never into the target.
        {"append, errors closed",
         test::recpack,
         {"recpack", "FILE", "-a"},
         2,
         "zz\n",
         2,
         "",
         false},
        {"append, output closed", test::recpack, {"recpack", "FILE", "-a"}, 1, "02\n", 0, "", true},
        {"dump, input closed", test::recdump, {"recdump", "FILE"}, 0, "", 0, "", false},
        {"dump, output closed",
         test::recdump,
         {"recdump", "FILE"},
         1,
         "",
         2,
         "*(Bad file descriptor)",
         false},
        {"dump standard input, input closed",
         test::recdump,
         {"recdump", "-"},
         0,
         "",
         2,
         "*(Bad file descriptor)",
         false},
    };
    for (const char* kind : test::kinds) {
        for (const Closed_case& c : cases) {
            const std::string label = std::string(kind) + ": " + c.name;
            const std::string file = path(kind);
            ASSERT_EQ(pack(file, "01\n").status, 0) << label;
            const std::string before = test::read_file(file);
            std::vector<std::string> args = c.args;
            for (std::string& arg : args) {
                if (arg == "FILE") arg = file;
                if (arg == "NEW") arg = path(std::string("new-") + kind);
            }
            test::Child_options options;
            options.input = c.input;
            options.closed = {c.closed};
            test::Child child(c.program, args, options);
            const test::Run_result result = child.wait();
            EXPECT_EQ(result.status, c.status) << label << ": " << result.err;
            if (c.err.rfind('*', 0) == 0) {
                EXPECT_NE(result.err.find(c.err.substr(1)), std::string::npos)
                    << label << ": " << result.err;
            } else {
                EXPECT_EQ(result.err, c.err) << label;
            }
            if (c.program == test::recdump && c.closed == 0 && c.args[1] == "FILE") {
                EXPECT_EQ(result.out, "01\n") << label;
            }
            if (c.written) {
                EXPECT_EQ(dump(file), "01\n02\n") << label;
            } else {
                EXPECT_EQ(test::read_file(file), before) << label;
            }
            EXPECT_FALSE(std::filesystem::exists(path(std::string("new-") + kind))) << label;
            EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2"}).empty()) << label;
            std::filesystem::remove(file);
        }
    }
}

}  // namespace
