// recpack under faults: many writers at once, a lock held by another, files
// replaced under a waiting writer, signals mid-run, a full disk, torn and
// padded tails. Each run's records land whole, or the run fails and the file
// keeps what it held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "recpack_fixture.h"

namespace {

using test::Bytes;
using test::kinds;

// Record `index` of writer `writer`: recognisable, and random enough that
// compression keeps it large.
Bytes payload(int writer, int index, std::size_t size) {
    // The seed differs for each pair as long as the index stays below 100000: writer 2, record 5
    // gives 200005.
    Bytes bytes = test::noise(
        size, static_cast<std::uint64_t>(writer) * 100000u + static_cast<std::uint64_t>(index));
    // The marks overwrite the first two bytes, so `size` must be at least 2. The index is cut to a
    // byte; the largest count used here, 250, still fits without repeating.
    bytes[0] = static_cast<unsigned char>(writer);
    bytes[1] = static_cast<unsigned char>(index);
    return bytes;
}

std::vector<std::string> writer_lines(int writer, int count, std::size_t size) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(test::hex(payload(writer, i, size)));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    return text;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts as a line: "00\nAB" yields just "00", so a record
    // printed in part shows up as a missing one.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::uint64_t size_of(const std::string& path) {
    struct stat status {};
    // A file that does not exist counts as 0 bytes, so a wait for growth also works for a file the
    // run has yet to create.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

bool has_staged_file(const std::string& dir) {
    // rfind() with position 0 tests for a prefix. An empty staged file does not count: the callers
    // wait for records to have reached the disk, not just for the file to be created.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".recpack-", 0) == 0 && entry.file_size() > 0)
            return true;
    return false;
}

class Recpack_faults : public test::Recpack_test {
protected:
    // Starts recpack and returns while it runs, so that a test can act on it midway. Without `-a`
    // the run replaces the file. The caller owns the child and has to wait for it to get its
    // status.
    std::unique_ptr<test::Child> start(const std::string& file, bool append,
                                       const test::Child_options& options) {
        std::vector<std::string> args = {"recpack", file};
        if (append) args.push_back("-a");
        return std::make_unique<test::Child>(test::recpack, args, options);
    }
};

TEST_F(Recpack_faults, ParallelAppendersNeverInterleave) {
    constexpr int writers = 8;
    constexpr std::size_t size = 4096;
    struct Round {
        const char* kind;
        int count;
    };
    // Plain rounds are cheap: several of them make a rare overlap likely.
    // The compressed ones, smaller, show the lock holds for every kind.
    const Round rounds[] = {{"out.rec", 250}, {"out.rec", 250}, {"out.rec", 250},
                            {"out.rec", 250}, {"out.gz", 64},   {"out.bz2", 64}};
    for (const Round& round : rounds) {
        const char* kind = round.kind;
        const int count = round.count;
        std::vector<std::vector<std::string>> lines;
        // Inputs made first, so that the writers start together.
        for (int w = 0; w < writers; ++w) {
            lines.push_back(writer_lines(w, count, size));
            test::write_file(path("input-" + std::to_string(w)), joined(lines.back()));
        }
        // Replaces what an earlier round left under the same name, and gives the writers an
        // existing file whose first record is known.
        ASSERT_EQ(pack(path(kind), "00\n").status, 0);
        std::vector<std::unique_ptr<test::Child>> children;
        for (int w = 0; w < writers; ++w) {
            test::Child_options options;
            options.input_path = path("input-" + std::to_string(w));
            children.push_back(start(path(kind), true, options));
        }
        // All children are running by now, so waiting for them in turn does not put their work in
        // order.
        for (auto& child : children) {
            const auto result = child->wait();
            EXPECT_EQ(result.status, 0) << kind << ": " << result.err;
        }
        const auto read = dump_result(path(kind));
        ASSERT_EQ(read.status, 0) << kind << ": " << read.err;
        const std::vector<std::string> got = split_lines(read.out);
        // One first record plus all runs: 1 + 8 * 250 = 2001 for a plain round, 1 + 8 * 64 = 513
        // for a compressed one.
        ASSERT_EQ(got.size(), 1u + writers * static_cast<std::size_t>(count)) << kind;
        EXPECT_EQ(got[0], "00");
        // Whole runs, one after the other, every writer once.
        std::vector<bool> seen(writers, false);
        // Each step covers one whole run. The first record tells whose it is, the inner loop
        // demands the rest in order, and `seen` rejects a writer met twice; with the total checked
        // above, each of the eight is there once.
        for (std::size_t at = 1; at < got.size(); at += static_cast<std::size_t>(count)) {
            int writer = -1;
            for (int w = 0; w < writers; ++w)
                if (got[at] == lines[static_cast<std::size_t>(w)][0]) writer = w;
            ASSERT_GE(writer, 0) << kind << ": a run does not start at record " << at;
            EXPECT_FALSE(seen[static_cast<std::size_t>(writer)]);
            seen[static_cast<std::size_t>(writer)] = true;
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(got[at + static_cast<std::size_t>(i)],
                          lines[static_cast<std::size_t>(writer)][static_cast<std::size_t>(i)])
                    << kind << ": writer " << writer << " record " << i;
        }
        // The input files are all that may be left beside the targets, so a forgotten temporary
        // file would raise the count.
        EXPECT_EQ(other_files({"out.rec", "out.gz", "out.bz2"}).size(), std::size_t{writers});
    }
}

// Another writer (the test) holds the lock: recpack waits, and once the lock
// is free it writes the file that then has the name, not the one it waited on.
TEST_F(Recpack_faults, AWriterWaitsForTheLockAndFollowsAReplacedFile) {
    for (const char* kind : kinds) {
        for (const bool append : {true, false}) {
            ASSERT_EQ(pack(path(kind), "01\n").status, 0);
            const std::string before = test::read_file(path(kind));
            ASSERT_EQ(pack(path("next"), "AA\n").status, 0);
            // A flock() lock belongs to the open file description. Without O_CLOEXEC the child
            // would inherit a copy of the descriptor, the close() below would not free the lock,
            // and the child would wait without end.
            const int held = ::open(path(kind).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);

            test::Child_options options;
            options.input = "02\n";
            auto child = start(path(kind), append, options);
            // The file may be replaced only once the child is known to wait on the old one;
            // otherwise it could simply open the new file and the test would show nothing.
            ASSERT_TRUE(test::eventually([&] { return test::waits_for_lock(child->get_pid()); }))
                << kind;
            EXPECT_FALSE(child->has_ended());
            // Untouched; recdump itself would wait for the lock too.
            EXPECT_EQ(test::read_file(path(kind)), before) << kind;

            // Replaced as a cooperating writer would: the new file in place first.
            ASSERT_EQ(pack(path("next.") + kind, "AA\n").status, 0);
            // The rename comes before the lock is released. The other way round, the child could
            // lock and write the old file before the new one took its name.
            ASSERT_EQ(::rename((path("next.") + kind).c_str(), path(kind).c_str()), 0);
            ::close(held);
            const auto result = child->wait();
            EXPECT_EQ(result.status, 0) << result.err;
            // "AA" is the replacing file's record. An append must come after it, and a replacing
            // run must drop it; records written to the old file would be missing here.
            EXPECT_EQ(dump(path(kind)), append ? "AA\n02\n" : "02\n") << kind << append;
        }
    }
    EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2", "next"}).empty());
}

// flock(1) takes the lock and hands its descriptor to recpack: under an
// exclusive lock recpack works as the lock's holder; under a shared one it
// could only wait for itself, and refuses instead, leaving the file as it was.
TEST_F(Recpack_faults, ARunUnderFlockUsesAnExclusiveLockAndRefusesASharedOne) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/flock";
    for (const char* kind : kinds) {
        for (const bool append : {true, false}) {
            for (const bool shared : {false, true}) {
                ASSERT_EQ(pack(path(kind), "01\n").status, 0);
                test::Run_options options;
                options.has_stdin = true;
                options.stdin_data = "0F\n";
                // flock(1) opens and locks the file, then runs recpack with that descriptor open.
                // The timeout turns a recpack that waits for itself into a failed status instead
                // of a test that hangs.
                std::vector<std::string> args = {
                    "timeout",  "60",          "/usr/bin/flock", shared ? "-s" : "-x",
                    path(kind), test::recpack, path(kind)};
                if (append) args.push_back("-a");
                const auto result = test::run("/usr/bin/timeout", args, options);
                const std::string label = std::string(kind) + (append ? " -a" : "") +
                                          (shared ? " under -s" : " under -x");
                if (shared) {
                    // An appending run meets the lock as soon as it opens the file, a replacing
                    // one when it puts its staged file in place, so the refusal names a different
                    // operation.
                    const std::string operation =
                        append ? "IO::Appender::Appender()" : "IO::Staged_file::commit()";
                    EXPECT_EQ(result.status, 2) << label;
                    EXPECT_EQ(result.err,
                              "[" + operation +
                                  "] - Error: [IO error] - Description: [Cannot lock [" +
                                  path(kind) + "], error 35 (Resource deadlock avoided)]\n")
                        << label;
                    EXPECT_EQ(dump(path(kind)), "01\n") << label;
                } else {
                    EXPECT_EQ(result.status, 0) << label << ": " << result.err;
                    EXPECT_EQ(dump(path(kind)), append ? "01\n0F\n" : "0F\n") << label;
                }
            }
        }
    }
    EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2"}).empty());
}

// One case of the signal test. The name decides the start: a `kind` beginning with "out" is packed
// first, any other does not exist when the run begins.
struct Interruption {
    const char* kind;
    bool append;
    int signal;
};

// Signals that can be caught: the run ends by the signal, the target holds
// what it held before (a file the run created is gone) and no temporary file
// is left.
TEST_F(Recpack_faults, CatchableSignalsMidRunLeaveTheFileAsItWas) {
    std::vector<Interruption> rows;
    for (const char* kind : kinds)
        for (const bool append : {false, true})
            for (const int signal : {SIGINT, SIGTERM, SIGHUP})
                rows.push_back({kind, append, signal});
    rows.push_back({"new.gz", true, SIGTERM});
    rows.push_back({"new.rec", false, SIGINT});
    // 1 MiB of noise, about 2 million hex digits: too much to stay in buffers, and compression
    // hardly shrinks it, so part of the output reaches the disk before the input ends.
    const std::string big = test::hex(payload(1, 1, std::size_t{1} << 20)) + "\n";
    for (const Interruption& row : rows) {
        const bool existing = std::string(row.kind).rfind("out", 0) == 0;
        if (existing) {
            ASSERT_EQ(pack(path(row.kind), "01\n02\n").status, 0);
        }
        const std::string before = test::read_file(path(row.kind));
        test::Child_options options;
        options.input_pipe = true;
        auto child = start(path(row.kind), row.append, options);
        // "ABCD" has no newline and the pipe stays open, so recpack has an unfinished line in hand
        // and cannot complete its run before the signal comes.
        ASSERT_TRUE(child->write_input(big + "ABCD"));
        // Mid-run: all input read, records on their way into the file.
        ASSERT_TRUE(test::eventually([&] {
            // An append shows as growth of the target itself; a replacing run leaves the target
            // alone and fills a staged file beside it.
            return child->unread_input() == 0 &&
                   (row.append ? size_of(path(row.kind)) > before.size() : has_staged_file(dir));
        })) << row.kind;
        child->kill(row.signal);
        const auto result = child->wait();
        const std::string label =
            std::string(row.kind) + (row.append ? " -a " : " ") + std::to_string(row.signal);
        // The status follows the shell's convention: SIGTERM, 15, gives 143 and SIGINT, 2, gives
        // 130.
        EXPECT_EQ(result.status, 128 + row.signal) << label << ": " << result.err;
        EXPECT_EQ(std::filesystem::exists(path(row.kind)), existing) << label;
        EXPECT_EQ(test::read_file(path(row.kind)), before) << label;
        EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2"}).empty()) << label;
    }
}

TEST_F(Recpack_faults, TheFileSizeLimitSignalLeavesTheFileAsItWas) {
    const std::string big = test::hex(payload(2, 2, std::size_t{1} << 20)) + "\n";
    for (const char* kind : kinds) {
        for (const bool append : {false, true}) {
            ASSERT_EQ(pack(path(kind), "01\n02\n").status, 0);
            const std::string before = test::read_file(path(kind));
            test::Child_options options;
            options.input = big;
            // The two small records fit well within the limit, but a 1 MiB record of noise does
            // not, compressed or not. The kernel sends SIGXFSZ at the write that would pass it, in
            // the target or in the staged file.
            options.file_size_limit = 100000;
            const auto result = start(path(kind), append, options)->wait();
            EXPECT_EQ(result.status, 128 + SIGXFSZ) << kind << append << ": " << result.err;
            EXPECT_EQ(test::read_file(path(kind)), before) << kind << append;
            EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2"}).empty());
        }
    }
}

// SIGKILL cannot be caught: an append killed midway leaves a torn tail, and
// the next append refuses the file rather than extend it.
TEST_F(Recpack_faults, AKilledAppendLeavesATailTheNextAppendRefuses) {
    const std::string big = test::hex(payload(3, 3, std::size_t{1} << 20)) + "\n";
    // Each kind comes with the name of its reader's function, which the refusal quotes.
    for (const auto& unit : {std::make_pair("out.gz", "IO::gzip::File::read()"),
                             std::make_pair("out.bz2", "IO::bzip2::File::read()")}) {
        const std::string kind = unit.first;
        ASSERT_EQ(pack(path(kind), "01\n02\n").status, 0);
        const std::uint64_t before = size_of(path(kind));
        test::Child_options options;
        options.input_pipe = true;
        auto child = start(path(kind), true, options);
        ASSERT_TRUE(child->write_input(big));
        // Killing before any growth would leave the old file whole, and the next append would
        // rightly succeed.
        ASSERT_TRUE(test::eventually([&] { return size_of(path(kind)) > before; })) << kind;
        child->kill(SIGKILL);
        child->wait();
        const std::string torn = test::read_file(path(kind));

        // The reader's own message says what it found where the kill cut it.
        const auto refused = pack(path(kind), "03\n", true);
        EXPECT_EQ(refused.status, 2);
        // How far the reader gets depends on the moment of the kill, so only the opening and the
        // end of the message are compared.
        const std::string opening =
            "[IO::Appender::Appender()] - Error: [IO error] - Description: [Cannot append to [" +
            path(kind) + "]: it does not end cleanly ([" + unit.second +
            "] - Error: [IO error] - Description: [Cannot read the amount of data requested. ";
        // Two records of a 4-byte length and 1 byte of payload each end at 2 * 5 = 10; the torn
        // third adds nothing.
        const std::string closing =
            "]); its complete records end at offset 10 of the decompressed data]\n";
        EXPECT_EQ(refused.err.substr(0, opening.size()), opening) << refused.err;
        // A shorter message would make the subtraction below wrap around and substr() throw.
        ASSERT_GE(refused.err.size(), closing.size());
        EXPECT_EQ(refused.err.substr(refused.err.size() - closing.size()), closing) << refused.err;
        EXPECT_EQ(test::read_file(path(kind)), torn);
        EXPECT_EQ(dump_result(path(kind)).status, 2) << kind;
    }
}

TEST_F(Recpack_faults, TornAndPaddedTailsAreRefusedNamingTheLastCompleteRecord) {
    struct Tail {
        const char* kind;
        Bytes tail;
        std::string problem;
        std::uint64_t records_end;
    };
    // The tails follow the same two records, hence offset 10 throughout. In the second row the
    // length field 00 00 01 00 reads as 256, with a single byte behind it.
    const Tail tails[] = {
        {"out.rec", {0, 0}, "it ends 2B into the length field at offset 10", 10},
        {"out.rec", {0, 0, 1, 0, 7}, "the record at offset 10 announces 256B but 1B follow", 10},
        // The gzip and bzip2 readers take what follows for another member or
        // stream, and say so.
        {"out.gz", Bytes(4096, 0),
         "[IO::gzip::File::read()] - Error: [IO error] - Description: [Cannot read the amount of "
         "data requested. Read 0B out of 4B requested. Error gz: " +
             path("out.gz") + ": bytes after the last member that are not a member (-3)]",
         10},
        {"out.bz2", Bytes(100, 0),
         "[IO::bzip2::File::read()] - Error: [IO error] - Description: [Cannot read the amount of "
         "data requested. Read 0B out of 4B requested. Error bz2: -5: BZ_DATA_ERROR_MAGIC]",
         10},
    };
    for (const Tail& t : tails) {
        ASSERT_EQ(pack(path(t.kind), "01\n02\n").status, 0);
        test::write_file(path(t.kind),
                         test::read_file(path(t.kind)) + std::string(t.tail.begin(), t.tail.end()));
        const std::string before = test::read_file(path(t.kind));
        const auto refused = pack(path(t.kind), "03\n", true);
        EXPECT_EQ(refused.status, 2);
        // Only in a plain file is the offset a position in the file itself; for the others the
        // message adds that it counts decompressed data.
        const bool plain = std::string(t.kind) == "out.rec";
        EXPECT_EQ(refused.err,
                  "[IO::Appender::Appender()] - Error: [IO error] - Description: [Cannot append "
                  "to [" +
                      path(t.kind) + "]: it does not end cleanly (" + t.problem +
                      "); its complete records end at offset " + std::to_string(t.records_end) +
                      (plain ? "" : " of the decompressed data") + "]\n");
        EXPECT_EQ(test::read_file(path(t.kind)), before) << t.kind;
        // Replacing is always possible, and mends the file.
        EXPECT_EQ(pack(path(t.kind), "04\n").status, 0);
        // This append is the proof of the mending: it would be refused if any of the old tail had
        // remained.
        EXPECT_EQ(pack(path(t.kind), "05\n", true).status, 0);
        EXPECT_EQ(dump(path(t.kind)), "04\n05\n");
    }
}

// A tmpfs of 1 MiB where the machine lets the test mount one.
class Recpack_full_disk : public Recpack_faults {
protected:
    void SetUp() override {
        Recpack_faults::SetUp();
        disk = path("disk");
        ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
        // Mounting needs privileges that many machines do not give a test. A skip here leaves out
        // the test body, but TearDown() still runs.
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        // Detaching works even while something still has a file open on the disk. It comes before
        // the base class's teardown, which then finds no mounted disk below its directory.
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
        Recpack_faults::TearDown();
    }
    std::string on_disk(const std::string& name) const { return disk + "/" + name; }
    // Names come in whatever order the directory gives them; the tests expect a single name, so
    // they need no sorting.
    std::vector<std::string> disk_files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(disk))
            names.push_back(entry.path().filename());
        return names;
    }

    std::string disk;
    // Set only after a successful mount, so that TearDown() does not try to unmount a plain
    // directory.
    bool mounted = false;
};

TEST_F(Recpack_full_disk, AppendNeedsRoomForTheNewDataOnce) {
    ASSERT_EQ(pack(on_disk("a.rec"), test::hex(payload(4, 0, 65536)) + "\n").status, 0);
    // 65536 + 600000 bytes fit in the 1048576 of the disk, but a second copy of the new data would
    // bring the total to 1265536 and fail.
    const auto result = pack(on_disk("a.rec"), test::hex(payload(4, 1, 600000)) + "\n", true);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(split_lines(dump(on_disk("a.rec"))).size(), 2u);
    EXPECT_EQ(disk_files(), std::vector<std::string>{"a.rec"});
}

TEST_F(Recpack_full_disk, NoSpaceFailsWithItsCauseAndLeavesTheFileAsItWas) {
    // 2 MiB of noise cannot fit on the disk in any of the formats, even with nothing else there.
    const std::string too_big = test::hex(payload(5, 0, std::size_t{2} << 20)) + "\n";
    for (const char* kind : kinds) {
        for (const bool append : {false, true}) {
            ASSERT_EQ(pack(on_disk(kind), "01\n02\n").status, 0);
            const std::string before = test::read_file(on_disk(kind));
            const auto result = pack(on_disk(kind), too_big, append);
            EXPECT_EQ(result.status, 2) << kind << append;
            EXPECT_NE(result.err.find("No space left on device"), std::string::npos)
                << kind << append << ": " << result.err;
            // A single newline means a single message: the cause is reported once, with no further
            // errors from the clean-up.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
            EXPECT_EQ(test::read_file(on_disk(kind)), before) << kind << append;
            EXPECT_EQ(disk_files(), std::vector<std::string>{kind});
            // Empties the disk, so that the next round has the full space and its listing shows
            // one name.
            std::filesystem::remove(on_disk(kind));
        }
    }
}

// A fails for want of space while B waits for the lock: A's cut back keeps
// nothing of A's, and B's records, committed after, stay.
TEST_F(Recpack_full_disk, AFailedAppendKeepsWhatTheNextWriterAdds) {
    for (const char* kind : kinds) {
        ASSERT_EQ(pack(on_disk(kind), "01\n").status, 0);
        test::Child_options a_options;
        a_options.input_pipe = true;
        auto a = start(on_disk(kind), true, a_options);
        // The first record fits, and the open pipe keeps A running with the lock in hand.
        ASSERT_TRUE(a->write_input(test::hex(payload(6, 0, 300000)) + "\n"));
        ASSERT_TRUE(test::eventually([&] { return test::holds_lock(a->get_pid()); })) << kind;
        test::Child_options b_options;
        b_options.input = "BB\n";
        auto b = start(on_disk(kind), true, b_options);
        // B has to be waiting before A fails; started later, it would find the lock free and test
        // nothing.
        ASSERT_TRUE(test::eventually([&] { return test::waits_for_lock(b->get_pid()); }));
        const std::string more = test::hex(payload(6, 1, 1 << 20)) + "\n";
        // The result is not checked, since A may run out of space and end before it has read
        // everything.
        a->write_input(more);
        a->close_input();
        const auto a_result = a->wait();
        EXPECT_EQ(a_result.status, 2) << kind;
        EXPECT_NE(a_result.err.find("No space left on device"), std::string::npos) << a_result.err;
        const auto b_result = b->wait();
        EXPECT_EQ(b_result.status, 0) << kind << ": " << b_result.err;
        // A's first record had room but goes too, as a run counts whole or not at all. A has to
        // cut the file back before it gives up the lock; a later cut to the old length would take
        // B's record with it.
        EXPECT_EQ(dump(on_disk(kind)), "01\nBB\n") << kind;
        std::filesystem::remove(on_disk(kind));
    }
}

}  // namespace
