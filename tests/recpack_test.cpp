// recpack: the writing half. Round trips through recdump, bad input that
// loses nothing, and the staged replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support.h"

namespace {

using test::Bytes;

const std::string recdump = RECDUMP_BINARY;
const std::string recpack = RECPACK_BINARY;

class Recpack : public test::Temp_dir_test {
protected:
    test::Run_result pack(const std::string& file, const std::string& input, bool append = false) {
        test::Run_options options;
        options.has_stdin = true;
        options.stdin_data = input;
        std::vector<std::string> args = {"recpack", file};
        if (append) args.push_back("-a");
        return test::run(recpack, args, options);
    }

    std::string dump(const std::string& file) {
        const auto result = test::run(recdump, {"recdump", file});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    // Names in the directory other than the ones given: leftovers.
    std::vector<std::string> other_files(const std::vector<std::string>& known) {
        std::vector<std::string> others;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename();
            if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
        }
        return others;
    }
};

const char* const kinds[] = {"out.rec", "out.gz", "out.bz2"};

TEST_F(Recpack, RoundTripsWhatRecdumpPrinted) {
    const Bytes source =
        test::records({test::from_hex("01 AB FF"), {}, {0x0A}, Bytes(70000, 0x5A)});
    test::write_file(path("in.rec"), source);
    const std::string lines = dump(path("in.rec"));
    for (const char* kind : kinds) {
        const auto result = pack(path(kind), lines);
        EXPECT_EQ(result.status, 0) << kind << ": " << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(dump(path(kind)), lines) << kind;
    }
    EXPECT_EQ(test::read_file(path("out.rec")), std::string(source.begin(), source.end()));
    EXPECT_TRUE(other_files({"in.rec", "out.rec", "out.gz", "out.bz2"}).empty());
}

TEST_F(Recpack, AcceptsLowerCaseAndALastLineWithoutNewline) {
    EXPECT_EQ(pack(path("x.rec"), "abcdef\n0aFf").status, 0);
    EXPECT_EQ(dump(path("x.rec")), "ABCDEF\n0AFF\n");
    EXPECT_EQ(pack(path("empty.rec"), "").status, 0);
    EXPECT_EQ(test::read_file(path("empty.rec")), "");
}

TEST_F(Recpack, AppendAddsAMemberOrStream) {
    for (const char* kind : kinds) {
        ASSERT_EQ(pack(path(kind), "01\n02\n").status, 0);
        ASSERT_EQ(pack(path(kind), "03\n\n", true).status, 0);
        EXPECT_EQ(dump(path(kind)), "01\n02\n03\n\n") << kind;
    }
    EXPECT_EQ(pack(path("new.gz"), "04\n", true).status, 0);
    EXPECT_EQ(dump(path("new.gz")), "04\n");
}

struct Bad_input {
    const char* input;
    const char* message;
};

TEST_F(Recpack, BadInputStopsAndLeavesTheFileAsItWas) {
    const Bad_input cases[] = {
        {"01\n02\nABC\n04\n", "Line 3 has an odd number of hex digits"},
        {"01\nxy\n", "Line 2 holds a character that is not a hex digit"},
        {"01 02\n", "Line 1 has an odd number of hex digits"},
        {"0102\r\n", "Line 1 has an odd number of hex digits"},
    };
    for (const char* kind : kinds) {
        ASSERT_EQ(pack(path(kind), "AA\nBB\n").status, 0);
        const std::string before = test::read_file(path(kind));
        for (const Bad_input& c : cases) {
            for (const bool append : {false, true}) {
                const auto result = pack(path(kind), c.input, append);
                EXPECT_EQ(result.status, 2) << kind << " " << c.input;
                EXPECT_EQ(result.err, std::string("[pack_records()] - Error: [Input error] - "
                                                  "Description: [") +
                                          c.message + "]\n");
                EXPECT_EQ(test::read_file(path(kind)), before) << kind << " " << c.input;
            }
        }
    }
    EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2"}).empty()) << "temporary files left";
    const auto missing = pack(path("never.rec"), "zz\n");
    EXPECT_EQ(missing.status, 2);
    EXPECT_FALSE(std::filesystem::exists(path("never.rec")));
}

TEST_F(Recpack, ReplaceKeepsTheModeOfTheOldFile) {
    ASSERT_EQ(pack(path("m.rec"), "01\n").status, 0);
    ASSERT_EQ(::chmod(path("m.rec").c_str(), 0640), 0);
    ASSERT_EQ(pack(path("m.rec"), "02\n").status, 0);
    struct stat status;
    ASSERT_EQ(::stat(path("m.rec").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(dump(path("m.rec")), "02\n");
}

TEST_F(Recpack, UsageAndUnwritablePlaces) {
    const auto none = test::run(recpack, {"recpack"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Usage: recpack <file> [-a] [-J]\n");
    const auto only_option = test::run(recpack, {"recpack", "-a"});
    EXPECT_EQ(only_option.status, 1);
    EXPECT_EQ(only_option.err, "Usage: recpack <file> [-a] [-J]\n");
    const auto unknown = test::run(recpack, {"recpack", "-x", path("u.rec")});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "recpack: invalid option -- 'x'\nUnrecognized option\n");

    const auto help = test::run(recpack, {"recpack", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "Usage: recpack <file> [-a] [-J]\n"
              "  -a, --append   add the records after the file's contents\n"
              "  -J, --jsonl    read one JSON text per line instead of hex\n"
              "  -h, --help     print this help and exit\n"
              "  -V, --version  print the version and exit\n");
    EXPECT_EQ(help.err, "");
    const auto version = test::run(recpack, {"recpack", "-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "recpack " RECDUMP_VERSION "\n");

    const auto nowhere = pack(path("no/such/dir/x.rec"), "01\n");
    EXPECT_EQ(nowhere.status, 2);
    EXPECT_NE(
        nowhere.err.find("Cannot create a temporary file beside [" + path("no/such/dir/x.rec") +
                         "], error 2 (No such file or directory)"),
        std::string::npos)
        << nowhere.err;
}

// "-" writes plain records to standard output as they are made: no
// temporary file, and a bad line leaves the records before it written.
TEST_F(Recpack, DashWritesStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        Bytes out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{"-"}, "01AB\n\nff\n", test::records({{0x01, 0xAB}, {}, {0xFF}}), "", 0},
        {{"-"}, "", {}, "", 0},
        {{"-"},
         "01\nxyz\n",
         test::record({0x01}),
         "[pack_records()] - Error: [Input error] - Description: [Line 2 has an odd number of "
         "hex digits]\n",
         2},
        {{"-a", "-"}, "01\n", {}, "Cannot append to standard output\n", 1},
        {{"-", "--append"}, "01\n", {}, "Cannot append to standard output\n", 1},
    };
    for (const Case& c : cases) {
        test::Run_options options;
        options.has_stdin = true;
        options.stdin_data = c.input;
        options.directory = dir;
        std::vector<std::string> args = {"recpack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = test::run(recpack, args, options);
        EXPECT_EQ(result.out, std::string(c.out.begin(), c.out.end())) << c.input;
        EXPECT_EQ(result.err, c.err) << c.input;
        EXPECT_EQ(result.status, c.status) << c.input;
    }
    EXPECT_TRUE(other_files({}).empty()) << "nothing staged, no file named -";

    test::Run_options full;
    full.has_stdin = true;
    full.stdin_data = "0102\n";
    full.stdout_path = "/dev/full";
    const auto result = test::run(recpack, {"recpack", "-"}, full);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "[IO::File::close()] - Error: [IO error] - Description: [Cannot finish writing "
              "[standard output], error 28 (No space left on device)]\n");
}

}  // namespace
