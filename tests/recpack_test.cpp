// recpack: the writing half. Round trips through recdump, the command line,
// bad input that loses nothing, and how standard input is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "cli_cases.h"
#include "io/file.h"
#include "recpack/input.h"
#include "recpack/line_buffer.h"
#include "recpack/pack_jsonl.h"
#include "recpack/pack_records.h"
#include "recpack_fixture.h"

namespace {

using test::Bytes;
using test::kinds;

// Most tests here run the recpack program, feed it lines on standard input, then check exit
// status, standard error and the file left behind, reading records back through recdump. The tests
// built on this fixture work in its directory, where other_files() shows whether a run left
// anything besides the files named. The later Pack_records, Pack_jsonl and Line_buffer tests call
// the code in-process over a pipe or directory descriptor, because they must control when bytes
// arrive and when the input ends. Those with a writer thread must join it before returning.
class Recpack : public test::Recpack_test {};

TEST_F(Recpack, RoundTripsWhatRecdumpPrinted) {
    // The payloads cover the shapes that could upset a line format: an empty record becomes an
    // empty line, and the byte 0x0A must travel as the digits 0A rather than end its line. The
    // last size, 3 << 19, is 1,572,864 bytes, so a single line runs to over three million digits.
    const Bytes source = test::records(
        {test::from_hex("01 AB FF"), {}, {0x0A}, Bytes(70000, 0x5A), test::noise(3 << 19, 1)});
    test::write_file(path("in.rec"), source);
    const std::string lines = dump(path("in.rec"));
    for (const char* kind : kinds) {
        const auto result = pack(path(kind), lines);
        EXPECT_EQ(result.status, 0) << kind << ": " << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(dump(path(kind)), lines) << kind;
    }
    // Only the plain file is compared byte for byte with the source. Compressed bytes depend on
    // the compressor, so those files are judged by what recdump prints from them.
    EXPECT_EQ(test::read_file(path("out.rec")), std::string(source.begin(), source.end()));
    EXPECT_TRUE(other_files({"in.rec", "out.rec", "out.gz", "out.bz2"}).empty());
}

TEST_F(Recpack, AcceptsLowerCaseAndALastLineWithoutNewline) {
    // The first line mixes nothing but lower case and the second mixes both, yet recdump prints
    // upper case for each, so the case of the input is not kept. The end of the input closes the
    // second line.
    EXPECT_EQ(pack(path("x.rec"), "abcdef\n0aFf").status, 0);
    EXPECT_EQ(dump(path("x.rec")), "ABCDEF\n0AFF\n");
    // No input means no records and an empty file, which is a success. A lone newline is
    // different: it is one empty record.
    EXPECT_EQ(pack(path("empty.rec"), "").status, 0);
    EXPECT_EQ(test::read_file(path("empty.rec")), "");
}

TEST_F(Recpack, AppendAddsAMemberOrStream) {
    for (const char* kind : kinds) {
        ASSERT_EQ(pack(path(kind), "01\n02\n").status, 0);
        // The second line here is empty, so this run adds two records, and the dump must end in an
        // empty line. Reading all four back shows that the reader carries on from the old contents
        // into the appended ones.
        ASSERT_EQ(pack(path(kind), "03\n\n", true).status, 0);
        EXPECT_EQ(dump(path(kind)), "01\n02\n03\n\n") << kind;
    }
    // Appending to a file that does not exist creates it.
    EXPECT_EQ(pack(path("new.gz"), "04\n", true).status, 0);
    EXPECT_EQ(dump(path("new.gz")), "04\n");
}

// The message is only the description; the test wraps it in the text common to these errors.
// Inputs are C strings, so none can contain a NUL byte.
struct Bad_input {
    const char* input;
    const char* message;
};

TEST_F(Recpack, BadInputStopsAndLeavesTheFileAsItWas) {
    const Bad_input cases[] = {
        {"01\n02\nABC\n04\n", "Line 3 has an odd number of hex digits"},
        {"01\n02\nABC", "Line 3 has an odd number of hex digits"},
        {"01\nxy\n", "Line 2 holds a character that is not a hex digit at column 1 (0x78)"},
        {"01 02\n", "Line 1 holds a character that is not a hex digit at column 3 (0x20)"},
        {"0102\r\n", "Line 1 holds a character that is not a hex digit at column 5 (0x0D)"},
        {"\xEF\xBB\xBF"
         "01\n",
         "Line 1 holds a character that is not a hex digit at column 1 (0xEF)"},
        {"ABC \n", "Line 1 holds a character that is not a hex digit at column 4 (0x20)"},
        {"\n\n0G\n", "Line 3 holds a character that is not a hex digit at column 2 (0x47)"},
    };
    for (const char* kind : kinds) {
        ASSERT_EQ(pack(path(kind), "AA\nBB\n").status, 0);
        // One snapshot serves every case below, since no failed run may change the file, whether
        // it was to replace the contents or append to them.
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
    // With no earlier file to keep, failure must leave none at all, in append mode as well.
    for (const bool append : {false, true}) {
        const auto missing = pack(path("never.gz"), "zz\n", append);
        EXPECT_EQ(missing.status, 2);
        EXPECT_FALSE(std::filesystem::exists(path("never.gz"))) << append;
    }
}

// Line 1 that is really JSON, hex or binary data says so after its message;
// later lines, and line 1 that is merely damaged, do not. Any line that is a
// lone bracket opens JSON spread over several lines (jq without -c).
TEST_F(Recpack, LineOneNamesTheLikelyMistake) {
    const std::string json_hint = "; the input looks like JSON: use -J";
    const std::string several_hint =
        "; the input looks like JSON over several lines: -J reads one JSON text per line (jq -c "
        "writes them so)";
    const std::string hex_hint = "; the input looks like hex: drop -J";
    const std::string binary_hint =
        "; the input looks like binary data, perhaps a record file: recpack reads lines of text";
    const std::string hex_error = "[pack_records()] - Error: [Input error] - Description: [";
    const std::string json_error =
        "[Msgpack::Jsonl_reader::pack()] - Error: [Input error] - Description: [";
    const std::string record_file("\0\0\0\x02\x81\xC3", 6);
    struct Case {
        bool jsonl;
        std::string input;
        std::string err;
    };
    const Case cases[] = {
        {false, "{\"a\":1}\n",
         hex_error + "Line 1 holds a character that is not a hex digit at column 1 (0x7B)]" +
             json_hint},
        {false, "  [1,2]\n",
         hex_error + "Line 1 holds a character that is not a hex digit at column 1 (0x20)]" +
             json_hint},
        {false, record_file,
         hex_error + "Line 1 holds a character that is not a hex digit at column 1 (0x00)]" +
             binary_hint},
        {false, "01\n{\"a\":1}\n",
         hex_error + "Line 2 holds a character that is not a hex digit at column 1 (0x7B)]"},
        {false, "0x01\n",
         hex_error + "Line 1 holds a character that is not a hex digit at column 2 (0x78)]"},
        {true, "81A161C3\n",
         json_error + "Line 1, column 3: text after the JSON value]" + hex_hint},
        {true, "abcdef\r\n", json_error + "Line 1, column 1: invalid value]" + hex_hint},
        {true, record_file, json_error + "Line 1, column 5: invalid UTF-8]" + binary_hint},
        {true, "1\n81A161C3\n", json_error + "Line 2, column 3: text after the JSON value]"},
        {true, "{\n  \"a\": 1\n}\n",
         json_error + "Line 1, column 2: expected a string key]" + several_hint},
        {true, " [ \r\n1\n]\n", json_error + "Line 1, column 5: invalid value]" + several_hint},
        {true, "{}\n\t{\n", json_error + "Line 2, column 3: expected a string key]" + several_hint},
        {true, "[1,\n2]\n", json_error + "Line 1, column 4: invalid value]"},
        {true, "{\"a\":\n1}\n", json_error + "Line 1, column 6: invalid value]"},
    };
    for (const Case& c : cases) {
        test::Run_options options;
        options.has_stdin = true;
        options.stdin_data = c.input;
        std::vector<std::string> args = {"recpack", path("h.rec")};
        if (c.jsonl) args.push_back("-J");
        const auto result = test::run(test::recpack, args, options);
        EXPECT_EQ(result.status, 2) << c.input;
        EXPECT_EQ(result.err, c.err + "\n") << c.input;
    }
}

// With -J a line that cannot be JSON stops the run as its first bytes come,
// with the message its whole would give: the feeder below never ends it.
TEST_F(Recpack, JsonLinesThatCannotBeJsonStopAsTheyArrive) {
    const std::string error =
        "[Msgpack::Jsonl_reader::pack()] - Error: [Input error] - Description: [";
    struct Case {
        std::string head;
        std::string repeated;
        std::string err;
    };
    const Case cases[] = {
        {"", std::string(1, '\0'),
         error + "Line 1, column 1: NUL byte]; the input looks like binary data, perhaps a "
                 "record file: recpack reads lines of text"},
        {"", "y", error + "Line 1, column 1: invalid value]"},
        {"", "DEADBEEF",
         error + "Line 1, column 1: invalid value]; the input looks like hex: drop -J"},
        {" \t", "\x7F", error + "Line 1, column 3: invalid value]"},
        {"1\n[\"a", "abc\x01",
         error + "Line 2, column 7: unescaped control character in a string]"},
    };
    // This bounds the feed at 64 MiB, so a program that never stopped reading would make the test
    // fail instead of run forever.
    constexpr std::size_t most = std::size_t{64} << 20;
    for (const Case& c : cases) {
        test::Child_options options;
        options.input_pipe = true;
        test::Child child(test::recpack, {"recpack", path("j.rec"), "-J"}, options);
        std::string block;
        while (block.size() < (std::size_t{1} << 16)) block += c.repeated;
        std::size_t fed = c.head.size();
        if (child.write_input(c.head))
            while (fed < most && child.write_input(block)) fed += block.size();
        child.close_input();
        const auto result = child.wait();
        EXPECT_EQ(result.status, 2) << c.err;
        EXPECT_EQ(result.err, c.err + "\n");
        // Some bytes beyond the bad one are always fed, through the pipe's own buffer and the
        // program's reads. The 4 MiB allowance covers those while staying far below the 64 MiB
        // that a program waiting for the line to end would take.
        EXPECT_LT(fed, std::size_t{4} << 20) << c.err;
    }
    EXPECT_TRUE(other_files({}).empty());
}

// A person typing lines is told how they end; the lines still make records.
TEST_F(Recpack, ReadingATerminalSaysHowToEnd) {
    for (const bool jsonl : {false, true}) {
        int master = -1;
        int slave = -1;
        // A pseudo-terminal is needed because the notice is for terminals, and a pipe is not one.
        // The child reads from the slave side, and the test types into the master side.
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string file = path("t.rec");
        const std::string err = path("err");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(slave, 0);
            // Standard error goes to a file so that it can be compared after the child has exited.
            // Should the exec fail, the child leaves with status 127, which the status check then
            // catches.
            const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 2);
            ::close(master);
            if (jsonl)
                ::execl(test::recpack.c_str(), "recpack", file.c_str(), "-J", nullptr);
            else
                ::execl(test::recpack.c_str(), "recpack", file.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(slave);
        // Typed: one line, then Ctrl-D at the start of the next.
        const std::string typed = jsonl ? "5\n\x04" : "05\n\x04";
        // The terminal's line handling turns Ctrl-D at the start of a line into an end of input.
        // The master stays open until the child has been waited for, since closing it earlier
        // would hang up the terminal under the child.
        ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(master);
        EXPECT_EQ(WEXITSTATUS(status), 0) << test::read_file(err);
        EXPECT_EQ(test::read_file(err), std::string("recpack: reading ") +
                                            (jsonl ? "JSON" : "hex") +
                                            " lines from the terminal; end with Ctrl-D\n");
        // Both modes give the same record: the JSON number 5 packs to the single MessagePack byte
        // 05, which is also what the hex digits 05 stand for.
        EXPECT_EQ(dump(file), "05\n");
    }
}

TEST_F(Recpack, UsageErrorsTouchNothing) {
    ASSERT_EQ(pack(path("u.rec"), "01\n").status, 0);
    const std::string usage = "Usage: " + test::recpack + " <file> [-a] [-J]\n";
    // Each list gives a wrong number of files: none, or two. In the last, -- ends the options, so
    // the -a after it is a second file name.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"-a"},
        {path("u.rec"), path("in.hex")},
        {path("u.rec"), "-a", path("in.hex")},
        {"--", path("u.rec"), "-a"},
    };
    for (const auto& operands : lines) {
        // The usage text repeats the name the program was started under, so the full path is
        // passed here to match the expected line. The unknown option below runs as plain
        // "recpack", and its messages begin with that instead.
        std::vector<std::string> args = {test::recpack};
        args.insert(args.end(), operands.begin(), operands.end());
        const auto result = test::run(test::recpack, args);
        EXPECT_EQ(result.status, 1) << args.size();
        EXPECT_EQ(result.err, usage);
    }
    const auto unknown = test::run(test::recpack, {"recpack", "-x", path("u.rec")});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err,
              "recpack: invalid option -- 'x'\nUnrecognized option\nTry 'recpack --help'.\n");
    // The target existed before these runs, so this shows that a usage error, status 1, comes
    // before the file is replaced or added to.
    EXPECT_EQ(dump(path("u.rec")), "01\n");
    EXPECT_TRUE(other_files({"u.rec"}).empty());
}

TEST_F(Recpack, NamesTheCauseOfAnUnreadableInput) {
    ASSERT_EQ(pack(path("s.rec"), "01\n").status, 0);
    test::Child_options options;
    // A directory can be opened for reading but not read, so the failure comes from the first read
    // and not from the open. The existing record must survive it.
    options.input_path = dir;
    test::Child child(test::recpack, {"recpack", path("s.rec")}, options);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "[Input::read()] - Error: [IO error] - Description: [Cannot read standard input, "
              "error 21 (Is a directory)]\n");
    EXPECT_EQ(dump(path("s.rec")), "01\n");
    EXPECT_TRUE(other_files({"s.rec"}).empty());
}

// JSON lines are read in blocks too, with their own message kept.
TEST_F(Recpack, AnUnreadableJsonInputKeepsItsMessage) {
    ASSERT_EQ(pack(path("s.rec"), "01\n").status, 0);
    test::Child_options options;
    options.input_path = dir;
    test::Child child(test::recpack, {"recpack", path("s.rec"), "-J"}, options);
    const auto result = child.wait();
    EXPECT_EQ(result.status, 2);
    // Unlike the hex path, this message carries no error number or cause.
    EXPECT_EQ(result.err,
              "[pack_jsonl()] - Error: [IO error] - Description: [Cannot read standard input]\n");
    EXPECT_EQ(dump(path("s.rec")), "01\n");
    EXPECT_TRUE(other_files({"s.rec"}).empty());
}

TEST_F(Recpack, RunningOutOfMemoryIsTheMemoryMessage) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
    test::Child_options options;
    options.input_pipe = true;
    options.address_limit = std::uint64_t{64} << 20;
    test::Child child(test::recpack, {"recpack", path("m.rec")}, options);
    // 96 MiB of payload on one line, more than the limit allows.
    const std::string block(std::size_t{1} << 20, 'A');
    // Two digits make one byte, so 192 blocks of 1 MiB are 96 MiB of payload against a 64 MiB
    // address space. The loop also ends when a write fails, as it may once the program has given
    // up.
    for (int i = 0; i < 192 && child.write_input(block); ++i) {
    }
    child.close_input();
    const auto result = child.wait();
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "[main()] - Error: [Memory error] - Description: [Out of memory]\n");
    // Not even m.rec may exist after the failure.
    EXPECT_TRUE(other_files({}).empty());
#endif
}

// A line longer than the format allows is refused when its digits pass the
// limit, not when the line ends: the writer below never ends it.
TEST(Pack_records, RefusesALineAsSoonAsItIsTooLong) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The main thread sets this once pack_records() has returned, which tells the writer to stop
    // waiting and close the pipe.
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        const std::string digits(64, 'A');
        EXPECT_EQ(write(ends[1], digits.data(), digits.size()), 64);
        // The wait is at most 200 times 50 ms, about ten seconds. If the line were not refused
        // early, the pipe would still close in the end and the test would finish instead of
        // hanging.
        for (int i = 0; i < 200 && !writer_done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(ends[1]);
    });
    Input input(ends[0], "the pipe");
    // This must be a writable array, because mkstemp() replaces the six X characters in place.
    char name[] = "/tmp/recpack-long-XXXXXX";
    const int made = mkstemp(name);
    ASSERT_GE(made, 0);
    close(made);
    {
        // The limit of 10 counts payload bytes, so the 21st digit already passes it and the 64
        // digits written are ample. The block closes the output before the file is removed.
        IO::File out(name, IO::write);
        test::expect_throw_text<System::exception>(
            [&] { pack_records(input, out, 10); },
            "[pack_records()] - Error: [Input error] - Description: [Line 1 holds more than 10 "
            "bytes]");
    }
    writer_done = true;
    writer.join();
    close(ends[0]);
    std::remove(name);
}

// Lines too long for a record are refused as they arrive, the writer still
// holding the pipe open; a shorter line may still pack to more.
TEST(Pack_jsonl, RefusesALineAsSoonAsItIsTooLong) {
    struct Case {
        std::string input;
        bool ends;  // the writer closes the pipe after the input
        std::string message;
    };
    const std::string error = "[pack_jsonl()] - Error: [Input error] - Description: [";
    // The limit is checked on the line's text and on its packed form. The string in the second
    // case is 11 bytes with its quotes, one too many. The third line has only 9 characters, but
    // its numbers are stored as floating point, which takes at least five bytes each, so with the
    // array's header it packs to 11 bytes or more.
    const Case cases[] = {
        {std::string(64, '1'), false, error + "Line 1 is longer than 10 bytes]"},
        {"[1, 2]\n\"abcdefghi\"\n[]", true, error + "Line 2 is longer than 10 bytes]"},
        {"[1e1,1e1]\n", true, error + "Line 1 packs to more than 10 bytes]"},
    };
    for (const Case& c : cases) {
        char name[] = "/tmp/recpack-long-XXXXXX";
        const int made = mkstemp(name);
        ASSERT_GE(made, 0);
        close(made);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::atomic<bool> reader_done{false};
        std::atomic<bool> writer_done{false};
        std::thread writer([&] {
            EXPECT_EQ(write(ends[1], c.input.data(), c.input.size()),
                      static_cast<ssize_t>(c.input.size()));
            for (int i = 0; i < 200 && !c.ends && !reader_done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The flag is set before the close. A reader woken by the end of the input would
            // therefore find it already true, and the check below could tell a late refusal from
            // an early one.
            writer_done = true;
            close(ends[1]);
        });
        Input input(ends[0], "the pipe");
        {
            IO::File out(name, IO::write);
            test::expect_throw_text<System::exception>([&] { pack_jsonl(input, out, 10); },
                                                       c.message);
            EXPECT_TRUE(c.ends || !writer_done) << "refused only at the end of the input";
        }
        // Without this the writer of an open-ended case would sit out its full wait before the
        // join.
        reader_done = true;
        writer.join();
        close(ends[0]);
        std::remove(name);
    }
}

// A line that comes through a pipe in many reads is searched for its end
// once, not again after every read; the blanks JSON allows keep it going.
TEST(Line_buffer, SearchesEachByteForALineEndAtMostTwice) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The first line is over 4 MiB, with tabs, carriage returns and spaces outside its strings, so
    // none of these may be taken for a line end.
    std::string input = " \t\r[";
    while (input.size() < std::size_t{4} << 20) input += "\"ab\",\t\r 1,";
    input += "0]\n7\n";
    // A pipe holds far less than this input, so writing it from the reading thread would block for
    // good. Each write may also be partial, so the position advances by what was accepted.
    std::thread writer([&] {
        for (std::size_t done = 0; done < input.size();) {
            const ssize_t n = write(ends[1], input.data() + done,
                                    std::min<std::size_t>(input.size() - done, 1 << 16));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(ends[1]);
    });
    Input in(ends[0], "the pipe");
    Msgpack::Jsonl_reader reader;
    Line_buffer lines(in, reader, Records::max_length);
    char* line = nullptr;
    std::size_t size = 0;
    // No ASSERT while the writer runs.
    EXPECT_TRUE(lines.next(line, size));
    EXPECT_EQ(size, input.size() - 3);
    EXPECT_TRUE(lines.next(line, size));
    EXPECT_EQ(std::string(line, size), "7");
    EXPECT_EQ(lines.get_number(), 2u);
    EXPECT_FALSE(lines.next(line, size));
    // Were the line searched from its start after every 64 KiB read, 64 reads would look at about
    // 130 MiB in all. The bound here is about 8 MiB.
    EXPECT_LE(lines.get_searched(), 2 * input.size());
    writer.join();
    close(ends[0]);
}

TEST(Pack_records, ReadErrorsNameTheirCause) {
    const int directory = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    // The name given to the input is what the error text calls it, here "the directory".
    Input input(directory, "the directory");
    char buffer[16];
    test::expect_throw_text<System::exception>(
        [&] { input.read(buffer, sizeof buffer); },
        "[Input::read()] - Error: [IO error] - Description: [Cannot read the directory, error 21 "
        "(Is a directory)]");
    close(directory);
}

TEST_F(Recpack, HelpAndVersion) {
    const auto help = test::run(test::recpack, {"recpack", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              "Usage: recpack [OPTION]... FILE\n"
              "Read lines from standard input, one record per line, hex (or JSON with -J),\n"
              "and write them to FILE as a record file. A FILE of - is standard output.\n"
              "  -a, --append   add the records after the file's contents\n"
              "  -J, --jsonl    read one JSON text per line instead of hex\n"
              "      --level N  compress at level N as each format's tool takes it:\n"
              "                 gzip, bzip2 1-9 (default 6, 9), xz 0-9 (6), zstd 1-19 (3),\n"
              "                 lz4 1-12 (1); -N is the same as --level N (-9, -12)\n"
              "      --index    write FILE.rdx, the index recdump --index writes\n"
              "                 (kept up to date anyway once FILE has one)\n"
              "  -h, --help     print this help and exit\n"
              "  -V, --version  print the version and exit\n");
    EXPECT_EQ(help.err, "");
    const auto version = test::run(test::recpack, {"recpack", "-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "recpack " RECDUMP_VERSION "\n");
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
    // The bad second line still leaves record 1 on standard output, together with status 2.
    // Appending to standard output is refused with status 1 before anything is written, whichever
    // of the two arguments comes first.
    const Case cases[] = {
        {{"-"}, "01AB\n\nff\n", test::records({{0x01, 0xAB}, {}, {0xFF}}), "", 0},
        {{"-"}, "", {}, "", 0},
        {{"-"},
         "01\nxyz\n",
         test::record({0x01}),
         "[pack_records()] - Error: [Input error] - Description: [Line 2 holds a character that "
         "is not a hex digit at column 1 (0x78)]\n",
         2},
        {{"-a", "-"}, "01\n", {}, "Cannot append to standard output\n", 1},
        {{"-", "--append"}, "01\n", {}, "Cannot append to standard output\n", 1},
    };
    for (const Case& c : cases) {
        test::Run_options options;
        options.has_stdin = true;
        options.stdin_data = c.input;
        // The program runs inside the test's directory, so a file wrongly created under the name -
        // would be seen by other_files() below.
        options.directory = dir;
        std::vector<std::string> args = {"recpack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = test::run(test::recpack, args, options);
        EXPECT_EQ(result.out, std::string(c.out.begin(), c.out.end())) << c.input;
        EXPECT_EQ(result.err, c.err) << c.input;
        EXPECT_EQ(result.status, c.status) << c.input;
    }
    EXPECT_TRUE(other_files({}).empty()) << "nothing staged, no file named -";

    test::Run_options full;
    full.has_stdin = true;
    full.stdin_data = "0102\n";
    // Every write to /dev/full fails for lack of space. The record is only 6 bytes, and its
    // failure is expected from the close, so success must not be reported before the close has
    // worked.
    full.stdout_path = "/dev/full";
    const auto result = test::run(test::recpack, {"recpack", "-"}, full);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "[IO::File::close()] - Error: [IO error] - Description: [Cannot finish writing "
              "[standard output], error 28 (No space left on device)]\n");
}

}  // namespace

namespace {

// Lines of hex for about 130 kB of log-like records, which each level of
// each format compresses differently.
std::string level_lines() {
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "error", "ok"};
    std::string lines;
    std::uint32_t state = 7;
    for (unsigned i = 0; i < 2500; ++i) {
        state = state * 1103515245u + 12345u;
        const std::string text = "{\"i\":" + std::to_string(i) + ",\"host\":\"h" +
                                 std::to_string(state % 17) + "\",\"msg\":\"" +
                                 words[(state >> 8) % 6] + " " + std::to_string(state >> 12) + " " +
                                 words[(state >> 20) % 6] + "\"}";
        lines += test::hex(test::text(text)) + "\n";
    }
    return lines;
}

// How many times `part` occurs in `bytes`.
std::size_t occurrences(const std::string& bytes, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = bytes.find(part); at != std::string::npos; at = bytes.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

// Each format's levels reach its library, as its header records them or as
// the sizes show, and the records come back the same; without a level, the
// default. -N and --level N are one option, the last counting.
TEST_F(Recpack, CompressionLevelsAsTheFormatsToolsTakeThem) {
    const std::string lines = level_lines();
    const auto write = [&](const std::string& name, const std::vector<std::string>& level) {
        test::Cli_case c{name, level, {}, "", "", 0, test::text(lines)};
        c.args.push_back("FILE");
        test::expect_case(test::recpack, c, path(name));
        EXPECT_EQ(dump(path(name)), lines) << name;
        return test::read_file(path(name));
    };
    // gzip's XFL byte: 4 for the fastest level, 2 for the best, 0 otherwise.
    EXPECT_EQ(write("l.gz", {})[8], 0);
    EXPECT_EQ(write("l.gz", {"-1"})[8], 4);
    EXPECT_EQ(write("l.gz", {"--level", "9"})[8], 2);
    EXPECT_EQ(write("l.gz", {"-1", "--level", "9"})[8], 2);
    EXPECT_EQ(write("l.gz", {"--level", "9", "-1"})[8], 4);
    EXPECT_EQ(write("l.gz", {"-9", "-1"})[8], 4);
    // bzip2's block size digit, after the unit mark; a unit holds about one
    // block, so -1 cuts these records into two streams.
    const std::string bzip2_9 = write("l.bz2", {}), bzip2_1 = write("l.bz2", {"-1"});
    EXPECT_EQ(bzip2_9.substr(14, 4), "BZh9");
    EXPECT_EQ(bzip2_1.substr(14, 4), "BZh1");
    EXPECT_EQ(occurrences(bzip2_9, "BZh9"), 2u);
    EXPECT_EQ(occurrences(bzip2_1, "BZh1"), 2u);
    EXPECT_EQ(write("l.bz2", {"-9"}), bzip2_9);
    // The others by size: the default is a level of its own.
    const std::string zstd_3 = write("l.zst", {});
    EXPECT_EQ(write("l.zst", {"-3"}), zstd_3);
    EXPECT_LT(write("l.zst", {"-19"}).size(), write("l.zst", {"-1"}).size());
    const std::string xz_6 = write("l.xz", {});
    EXPECT_LT(xz_6.size(), write("l.xz", {"-0"}).size());
    // A dictionary beyond the 4 MiB block is all that 9 adds to 6.
    EXPECT_EQ(write("l.xz", {"-9"}), xz_6);
    const std::string lz4_1 = write("l.lz4", {});
    EXPECT_EQ(write("l.lz4", {"-1"}), lz4_1);
    const std::string lz4_12 = write("l.lz4", {"-12"});
    EXPECT_LT(lz4_12.size(), lz4_1.size());
    EXPECT_EQ(write("l.lz4", {"--level", "12"}), lz4_12);
}

// An append at a level writes its units at that level after the old ones.
TEST_F(Recpack, AppendingAtALevelWritesItsUnitsAtIt) {
    ASSERT_EQ(pack(path("a.gz"), "01\n").status, 0);
    ASSERT_EQ(pack(path("a.bz2"), "01\n").status, 0);
    for (const char* name : {"a.gz", "a.bz2"}) {
        test::expect_case(test::recpack,
                          {name, {"-a", "-1", "FILE"}, {}, "", "", 0, test::text("02\n")},
                          path(name));
        EXPECT_EQ(dump(path(name)), "01\n02\n");
    }
    const std::string gzip = test::read_file(path("a.gz"));
    std::vector<int> flags;
    for (std::size_t at = gzip.find("\x1F\x8B\x08"); at != std::string::npos;
         at = gzip.find("\x1F\x8B\x08", at + 1))
        flags.push_back(gzip[at + 8]);
    EXPECT_EQ(flags, (std::vector<int>{0, 4}));
    const std::string bzip2 = test::read_file(path("a.bz2"));
    EXPECT_EQ(occurrences(bzip2, "BZh1"), 1u);
    EXPECT_NE(bzip2.find("BZh1"), std::string::npos);
    EXPECT_GT(bzip2.find("BZh1"), bzip2.find("BZh9"));
}

// A level the format does not take is a usage error, one line, status 1,
// and the file keeps what it held.
TEST_F(Recpack, ALevelTheFormatDoesNotTakeIsAUsageError) {
    const auto range = [](const std::string& value, const std::string& format,
                          const std::string& lowest, const std::string& highest) {
        return "Invalid compression level [" + value + "] for " + format +
               ", a whole number from " + lowest + " to " + highest + " is expected\n";
    };
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"g.gz", {"-0"}, range("0", "gzip", "1", "9")},
        {"g.gz", {"-10"}, range("10", "gzip", "1", "9")},
        {"g.gz", {"--level", "x"}, range("x", "gzip", "1", "9")},
        {"g.gz", {"--level="}, range("", "gzip", "1", "9")},
        {"g.gz", {"--level", "-1"}, range("-1", "gzip", "1", "9")},
        {"g.gz", {"-9", "--level", "99999999999"}, range("99999999999", "gzip", "1", "9")},
        {"g.bz2", {"-0"}, range("0", "bzip2", "1", "9")},
        {"g.zst", {"--level", "20"}, range("20", "zstd", "1", "19")},
        {"g.zst", {"-22"}, range("22", "zstd", "1", "19")},
        {"g.xz", {"-10"}, range("10", "xz", "0", "9")},
        {"g.lz4", {"-13"}, range("13", "lz4", "1", "12")},
        {"g.rec", {"-9"}, "Invalid compression level [9]: FILE is written without compression\n"},
        {"g.rec",
         {"-a", "-1"},
         "Invalid compression level [1]: FILE is written without compression\n"},
        {"-",
         {"--level", "1"},
         "Invalid compression level [1]: standard output is written without compression\n"},
    };
    for (const auto& c : cases) {
        const bool standard = c.name == "-";
        if (!standard) {
            ASSERT_EQ(pack(path(c.name), "01\n").status, 0);
        }
        test::Cli_case run{c.name, c.args, {}, "", c.err, 1, test::text("02\n")};
        run.args.push_back(standard ? "-" : "FILE");
        test::expect_case(test::recpack, run, path(c.name));
        if (!standard) {
            EXPECT_EQ(dump(path(c.name)), "01\n") << c.name;
        }
    }
}
