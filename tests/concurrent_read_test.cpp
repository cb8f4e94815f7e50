// Readers and writers of one file at once: a reader sees the file as it was
// before an append or after it, never a part of one, and a pipeline that
// appends to the file it reads ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "recpack_fixture.h"

namespace {

class Concurrent_read : public test::Recpack_test {};

// Hex lines of 32-byte records, numbered from `first`.
std::string numbered_lines(int first, int count) {
    std::string text;
    char line[80];
    for (int i = first; i < first + count; ++i) {
        std::snprintf(line, sizeof line, "%08X%056X\n", static_cast<unsigned>(i),
                      static_cast<unsigned>(i) * 2654435761u);
        text += line;
    }
    return text;
}

// Hex lines of `count` records of 128 bytes that do not compress, so that
// an append reaches the file well before it ends.
std::string noise_lines(std::uint64_t count, std::uint64_t seed) {
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i)
        text += test::hex(test::noise(128, seed * 100000 + i)) + "\n";
    return text;
}

// One test per way of storing the file, so that they run side by side.
class Concurrent_read_kind : public Concurrent_read,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(Concurrent_read_kind, ReadersSeeWholeAppendsOnly) {
    constexpr int rounds = 30;
    const std::string before = numbered_lines(0, 50);
    const char* const kind = GetParam();
    const std::string file = path(kind);
    int failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        ASSERT_EQ(pack(file, before).status, 0);
        const std::string more = noise_lines(2000, static_cast<std::uint64_t>(round));
        const std::string after = before + more;
        test::Child_options options;
        options.input_pipe = true;
        test::Child appender(test::recpack, {"recpack", "-a", file}, options);
        // Once the first half is in, the appender holds the lock and has
        // written part of it: this reader waits for the end of the append,
        // or read before it.
        ASSERT_TRUE(appender.write_input(more.substr(0, more.size() / 2)));
        while (appender.unread_input() > 0) std::this_thread::yield();
        test::Child early(test::recdump, {"recdump", file});
        ASSERT_TRUE(appender.write_input(more.substr(more.size() / 2)));
        appender.close_input();
        const test::Run_result late = dump_result(file);
        const test::Run_result written = appender.wait();
        ASSERT_EQ(written.status, 0) << written.err;
        for (const test::Run_result& read : {early.wait(), late}) {
            if (read.status == 0 && (read.out == before || read.out == after)) continue;
            ++failed;
            ADD_FAILURE() << kind << ", round " << round << ": status " << read.status << ", "
                          << read.out.size() << "B out: " << read.err;
        }
    }
    EXPECT_EQ(failed, 0) << kind;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Concurrent_read_kind, ::testing::ValuesIn(test::kinds));

// recpack locks only once its first line has come, after recdump has taken
// its snapshot; recdump never reads the records appended meanwhile.
TEST_F(Concurrent_read, APipelineAppendingWhatItReadsDoublesTheFile) {
    for (const char* kind : test::kinds) {
        const std::string file = path(kind);
        const std::string lines = numbered_lines(0, 20000);
        ASSERT_EQ(pack(file, lines).status, 0);
        ASSERT_TRUE(test::shell("timeout 30 '" + test::recdump + "' '" + file + "' | '" +
                                test::recpack + "' -a '" + file + "'"))
            << kind;
        EXPECT_EQ(dump(file), lines + lines) << kind;
    }
}

// flock(1) takes the lock and hands its descriptor to recdump: a lock the
// process holds itself is no writer at work, and waiting for it would never
// end. Standard error is no terminal here, so a wait would be silent too.
TEST_F(Concurrent_read, AReaderUnderItsCallersLockReadsAtOnce) {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/flock";
    for (const char* kind : test::kinds) {
        const std::string file = path(kind);
        ASSERT_EQ(pack(file, "01\n02\n").status, 0);
        for (const char* how : {"-x", "-s"}) {
            const test::Run_result result =
                test::run("/usr/bin/timeout",
                          {"timeout", "30", "/usr/bin/flock", how, file, test::recdump, file});
            EXPECT_EQ(result.status, 0) << kind << " under " << how << ": " << result.err;
            EXPECT_EQ(result.out, "01\n02\n") << kind << " under " << how;
            EXPECT_EQ(result.err, "") << kind << " under " << how;
        }
    }
}

// A reader that has to wait for a writer says so on a terminal, and erases
// the note once it may read.
TEST_F(Concurrent_read, AWaitingReaderSaysSoOnATerminal) {
    const std::string file = path("w.rec");
    ASSERT_EQ(pack(file, "01\n").status, 0);
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string out = path("out");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(slave, 2);
        ::close(master);
        ::execl(test::recdump.c_str(), "recdump", file.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(slave);
    const std::string note = "Waiting for a writer of [" + file + "] to finish";
    std::string seen;
    char buffer[256];
    while (seen.size() < note.size()) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(seen, note);
    ::close(held);  // releases the lock
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(master);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, note + "\r\033[K");
    EXPECT_EQ(test::read_file(out), "01\n");
}

}  // namespace
