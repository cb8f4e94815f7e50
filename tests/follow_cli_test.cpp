// recdump -f against a writer driven step by step from the test: each
// format's units cut in two (nothing printed until the second half came),
// truncation, rotation by name, --pid, --tail, --line-buffered through a
// pipe, SIGINT, damage in a completed unit (fatal, or passed over with
// --salvage), and the usage errors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "cli_cases.h"
#include "support.h"

extern char** environ;

namespace {

using test::Bytes;

// Long enough for a loaded machine; a passing run never waits for it.
constexpr double patience = 10;

// recdump running with its standard output and error on pipes the test reads.
class Follower {
public:
    explicit Follower(const std::vector<std::string>& args, bool input_pipe = false) {
        int out[2], err[2], in[2] = {-1, -1};
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        if (input_pipe) {
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        if (input_pipe)
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> all{"recdump"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, RECDUMP_BINARY, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        output = out[0];
        errors = err[0];
        if (input_pipe) {
            ::close(in[0]);
            input = in[1];
        }
    }
    ~Follower() {
        if (!reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(output);
        ::close(errors);
        if (input >= 0) ::close(input);
    }

    pid_t get_pid() const noexcept { return pid; }

    void feed(const std::string& bytes) {
        ASSERT_EQ(::write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads standard output until it holds `want` in all; false after the
    // patience ran out.
    bool prints(const std::string& want) { return collect(output, out, want); }
    bool says(const std::string& want) { return collect(errors, err, want); }

    // Whether nothing more came on standard output within `milliseconds`.
    bool prints_nothing_more(int milliseconds = 20) {
        const std::size_t before = out.size();
        pollfd ready{output, POLLIN, 0};
        if (::poll(&ready, 1, milliseconds) > 0) drain(output, out);
        return out.size() == before;
    }

    // Exit status, or 128 + signal; -1 when it did not end in time.
    int status() {
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
        int raw = 0;
        while (::waitpid(pid, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) return -1;
            ::usleep(2000);
        }
        reaped = true;
        drain(output, out);
        drain(errors, err);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

    // Once the follower has read every byte of `path` there is and sleeps:
    // whatever it held back then stays held back.
    bool waits_at_end_of(const std::string& path) {
        const auto size = std::filesystem::file_size(path);
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        return test::eventually(
            [&] {
                std::error_code ignored;
                for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
                    if (!std::filesystem::equivalent(std::filesystem::read_symlink(entry, ignored),
                                                     path, ignored))
                        continue;
                    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                       entry.path().filename().string());
                    std::string key;
                    std::uintmax_t at = 0;
                    info >> key >> at;
                    if (key == "pos:" && at == size) return sleeping();
                }
                return false;
            },
            patience);
    }

    std::string out;
    std::string err;

private:
    bool sleeping() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t after = text.rfind(')');
        return after != std::string::npos && text.compare(after, 4, ") S ") == 0;
    }

    static void drain(int from, std::string& into) {
        char buffer[65536];
        for (;;) {
            pollfd ready{from, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) return;
            const ssize_t got = ::read(from, buffer, sizeof buffer);
            if (got <= 0) return;
            into.append(buffer, static_cast<std::size_t>(got));
        }
    }

    bool collect(int from, std::string& into, const std::string& want) {
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
        while (into.size() < want.size() && std::chrono::steady_clock::now() < limit) {
            pollfd ready{from, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char buffer[65536];
            const ssize_t got = ::read(from, buffer, sizeof buffer);
            if (got <= 0) break;
            into.append(buffer, static_cast<std::size_t>(got));
        }
        return into == want;
    }

    pid_t pid = -1;
    int output = -1;
    int errors = -1;
    int input = -1;
    bool reaped = false;
};

std::string line_of(const Bytes& payload) {
    return test::hex(payload) + "\n";
}

void append(const std::string& path, const Bytes& bytes) {
    const int to = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(to, 0);
    ASSERT_EQ(::write(to, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(to);
}

class Follow_test : public test::Temp_dir_test {
protected:
    // A unit of `extension`'s format holding `payloads`, as its own writer
    // would finish it: for compressed formats a whole file of one unit, so
    // that units laid end to end are a valid file.
    Bytes unit(const std::string& extension, const std::vector<Bytes>& payloads) {
        const std::string scratch = path("unit" + extension);
        std::remove(scratch.c_str());
        test::write_through(scratch, test::records(payloads));
        const std::string bytes = test::read_file(scratch);
        return Bytes(bytes.begin(), bytes.end());
    }
    // The same as recpack writes it: its records marked, as `recpack -a` appends.
    Bytes packed(const std::string& extension, const std::vector<Bytes>& payloads) {
        const std::string scratch = path("packed" + extension);
        std::remove(scratch.c_str());
        test::Run_options options;
        for (const Bytes& payload : payloads) options.stdin_data += test::hex(payload) + "\n";
        options.has_stdin = true;
        const test::Run_result packing = test::run(RECPACK_BINARY, {"recpack", scratch}, options);
        EXPECT_EQ(packing.status, 0) << packing.err;
        const std::string bytes = test::read_file(scratch);
        return Bytes(bytes.begin(), bytes.end());
    }
};

const Bytes first = test::from_hex("81A16101");
const Bytes second = test::sample(300, 2);
const Bytes third = test::from_hex("C0");

// Every format: a unit cut in two prints nothing until its last byte came,
// though a compressed unit's first record decodes from its first half.
TEST_F(Follow_test, PrintsEachUnitOnceItsLastByteCame) {
    for (const std::string extension : {".rec", ".gz", ".bz2", ".zst", ".xz", ".lz4"}) {
        SCOPED_TRACE(extension);
        const std::string file = path("x" + extension);
        test::write_file(file, unit(extension, {first}));
        Follower follower({"-f", file});
        ASSERT_TRUE(follower.prints(line_of(first))) << follower.out << follower.err;
        const bool plain = extension == ".rec";
        const Bytes next =
            plain ? unit(extension, {second}) : unit(extension, {third, second, third});
        const auto half = static_cast<std::ptrdiff_t>(next.size() / 2);
        append(file, Bytes(next.begin(), next.begin() + half));
        ASSERT_TRUE(follower.waits_at_end_of(file));
        EXPECT_TRUE(follower.prints_nothing_more()) << follower.out;
        append(file, Bytes(next.begin() + half, next.end()));
        EXPECT_TRUE(follower.prints(
            line_of(first) +
            (plain ? line_of(second) : line_of(third) + line_of(second) + line_of(third))))
            << follower.out << follower.err;
        EXPECT_EQ(follower.err, "");
    }
}

// A truncated file is said to be so and read again from its start, its
// places from 0; one replaced at its path is read by name, not by descriptor.
TEST_F(Follow_test, ReadsATruncatedFileAgainAndARotatedOneByName) {
    for (const char* extension : {".rec", ".zst"}) {
        SCOPED_TRACE(extension);
        const std::string file = path(std::string("t") + extension);
        test::write_file(file, unit(extension, {first, second}));
        Follower follower({"-f", "--offsets", file});
        const std::string before = "0\t0\t4\t" + line_of(first) + "1\t8\t300\t" + line_of(second);
        ASSERT_TRUE(follower.prints(before)) << follower.err;
        ASSERT_EQ(::truncate(file.c_str(), 0), 0);
        ASSERT_TRUE(
            follower.says("recdump: [" + file + "] was truncated; reading it from its start\n"));
        append(file, unit(extension, {third}));
        EXPECT_TRUE(follower.prints(before + "0\t0\t1\t" + line_of(third))) << follower.err;
    }
    for (const bool by_name : {false, true}) {
        SCOPED_TRACE(by_name);
        const std::string file = path("r.rec");
        test::write_file(file, test::record(first));
        Follower follower({by_name ? "--follow=name" : "--follow=descriptor", file});
        ASSERT_TRUE(follower.prints(line_of(first)));
        ASSERT_EQ(std::rename(file.c_str(), path("r.rec.1").c_str()), 0);
        if (!by_name) append(path("r.rec.1"), test::record(second));
        test::write_file(path("new"), test::record(third));
        ASSERT_EQ(std::rename(path("new").c_str(), file.c_str()), 0);
        EXPECT_TRUE(follower.prints(line_of(first) + line_of(by_name ? third : second)));
        ASSERT_TRUE(follower.waits_at_end_of(by_name ? file : path("r.rec.1")));
        EXPECT_TRUE(follower.prints_nothing_more());
        std::remove(path("r.rec.1").c_str());
    }
}

// -F auto finds the format from the bytes there are, at first and after a
// truncation, rather than wait for a whole detection's worth.
TEST_F(Follow_test, DetectsTheFormatFromTheBytesThere) {
    const std::string file = path("auto");
    test::write_file(file, unit(".zst", {first}));
    Follower follower({"-F", "auto", "-f", file});
    ASSERT_TRUE(follower.prints(line_of(first))) << follower.err;
    append(file, unit(".zst", {third}));
    ASSERT_TRUE(follower.prints(line_of(first) + line_of(third))) << follower.err;
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    ASSERT_TRUE(
        follower.says("recdump: [" + file + "] was truncated; reading it from its start\n"));
    append(file, unit(".lz4", {second}));
    EXPECT_TRUE(follower.prints(line_of(first) + line_of(third) + line_of(second))) << follower.err;
}

// --retry waits for a path to appear; --pid ends the run once the writer
// ended, cleanly or in a cut record; --tail prints the last records first.
TEST_F(Follow_test, WaitsForThePathEndsWithTheWriterAndTails) {
    const std::string file = path("p.rec");
    test::Child writer("/bin/sleep", {"sleep", "30"});
    Follower follower(
        {"-f", "--retry", "--tail", "1", "--pid", std::to_string(writer.get_pid()), file});
    EXPECT_TRUE(follower.prints_nothing_more());
    test::write_file(file, test::records({first, second}));
    ASSERT_TRUE(follower.prints(line_of(second))) << follower.out << follower.err;
    append(file, test::record(third));
    ASSERT_TRUE(follower.prints(line_of(second) + line_of(third)));
    writer.kill(SIGKILL);
    writer.wait();
    append(file, test::record(first));
    EXPECT_EQ(follower.status(), 0) << follower.err;
    EXPECT_EQ(follower.out, line_of(second) + line_of(third) + line_of(first));

    test::Child cut("/bin/sleep", {"sleep", "30"});
    Follower cut_follower({"-f", "--pid", std::to_string(cut.get_pid()), file});
    ASSERT_TRUE(
        cut_follower.prints(line_of(first) + line_of(second) + line_of(third) + line_of(first)))
        << cut_follower.out << cut_follower.err;
    cut.kill(SIGKILL);
    cut.wait();
    append(file, Bytes{0, 0, 0, 9, 1});
    EXPECT_EQ(cut_follower.status(), 2);
    EXPECT_NE(cut_follower.err.find("Read 1B out of 9B requested] (record 4 at offset"),
              std::string::npos)
        << cut_follower.err;
}

// A unit that completes damaged ends the run as without -f; SIGINT ends it
// by the signal, after complete lines.
TEST_F(Follow_test, FailsOnACompletedDamagedUnitAndEndsOnSigint) {
    const std::string file = path("d.zst");
    test::write_file(file, unit(".zst", {first}));
    Follower follower({"-f", file});
    ASSERT_TRUE(follower.prints(line_of(first)));
    Bytes damaged = unit(".zst", {second});
    damaged.back() ^= 1;  // the content checksum
    append(file, damaged);
    EXPECT_EQ(follower.status(), 2);
    EXPECT_EQ(follower.out, line_of(first));
    EXPECT_NE(follower.err.find("Error zstd"), std::string::npos) << follower.err;

    const std::string plain = path("i.rec");
    test::write_file(plain, test::record(first));
    Follower interrupted({"-J", "-f", plain});
    ASSERT_TRUE(interrupted.prints("{\"a\":1}\n"));
    ASSERT_TRUE(interrupted.waits_at_end_of(plain));
    ::kill(interrupted.get_pid(), SIGINT);
    EXPECT_EQ(interrupted.status(), 128 + SIGINT);
    EXPECT_EQ(interrupted.out, "{\"a\":1}\n");
}

// With --salvage, damage that completed is said and passed over, the
// records after it printed as they complete, half a record never; --pid
// ends the run with the summary and status 2.
TEST_F(Follow_test, SalvagePassesOverCompletedDamageAndGoesOn) {
    const Bytes one = test::from_hex("01");
    const Bytes two = test::from_hex("A26869");
    const Bytes three = test::from_hex("93010203");
    {
        const std::string file = path("s.rec");
        test::write_file(file, test::record(first));
        test::Child writer("/bin/sleep", {"sleep", "30"});
        Follower follower({"-f", "--salvage", "--pid", std::to_string(writer.get_pid()), file});
        ASSERT_TRUE(follower.prints(line_of(first))) << follower.err;
        // Bytes that frame nothing, then a record the search takes to prove
        // the framing and one it hands out.
        Bytes damaged{0xC1, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1};
        for (const Bytes& payload : {one, two}) {
            const Bytes framed = test::record(payload);
            damaged.insert(damaged.end(), framed.begin(), framed.end());
        }
        append(file, damaged);
        ASSERT_TRUE(
            follower.says("recdump: skipped bytes 8-18 (payload is not one MessagePack "
                          "value); records found by search resume at offset 19\n"))
            << follower.err;
        ASSERT_TRUE(follower.prints(line_of(first) + line_of(two))) << follower.out;
        const Bytes next = test::record(three);
        append(file, Bytes(next.begin(), next.begin() + 3));
        ASSERT_TRUE(follower.waits_at_end_of(file));
        EXPECT_TRUE(follower.prints_nothing_more()) << follower.out;
        // The writer gone, the rest of its record still comes (and wakes the
        // follower, which sees the writer gone only once the data is read).
        writer.kill(SIGKILL);
        writer.wait();
        append(file, Bytes(next.begin() + 3, next.end()));
        EXPECT_EQ(follower.status(), 2);
        EXPECT_EQ(follower.out, line_of(first) + line_of(two) + line_of(three));
        EXPECT_EQ(follower.err,
                  "recdump: skipped bytes 8-18 (payload is not one MessagePack value); records "
                  "found by search resume at offset 19\n"
                  "recdump: salvage skipped 1 damaged stretch: 11 bytes in no record\n");
    }
    {
        // A truncation starts salvage again, the stretches before it still counted.
        const std::string file = path("t.rec");
        Bytes damaged = test::record(first);
        damaged.insert(damaged.end(), {0xC1, 0xC1, 0xC1});
        const Bytes framed = test::records({one, two});
        damaged.insert(damaged.end(), framed.begin(), framed.end());
        test::write_file(file, damaged);
        test::Child writer("/bin/sleep", {"sleep", "30"});
        Follower follower(
            {"-f", "--salvage", "--offsets", "--pid", std::to_string(writer.get_pid()), file});
        const std::string before = "0\t0\t4\t" + line_of(first) + "1\t16\t3\t" + line_of(two);
        ASSERT_TRUE(follower.prints(before)) << follower.err;
        ASSERT_EQ(::truncate(file.c_str(), 0), 0);
        const std::string said =
            "recdump: skipped bytes 8-15 (payload is not one MessagePack value); records found "
            "by search resume at offset 16\n"
            "recdump: [" +
            file + "] was truncated; reading it from its start\n";
        ASSERT_TRUE(follower.says(said)) << follower.err;
        writer.kill(SIGKILL);
        writer.wait();
        append(file, test::record(three));
        EXPECT_EQ(follower.status(), 2);
        EXPECT_EQ(follower.out, before + "0\t0\t4\t" + line_of(three));
        EXPECT_EQ(follower.err,
                  said + "recdump: salvage skipped 1 damaged stretch: 8 bytes in no record\n");
    }
    // Units appended by recpack, a damaged one appended raw (recpack refuses
    // to append to a file that does not end cleanly), then good ones.
    for (const std::string extension : {".zst", ".bz2"}) {
        SCOPED_TRACE(extension);
        const std::string file = path("s" + extension);
        test::write_file(file, packed(extension, {first}));
        test::Child writer("/bin/sleep", {"sleep", "30"});
        Follower follower({"-f", "--salvage", "--pid", std::to_string(writer.get_pid()), file});
        ASSERT_TRUE(follower.prints(line_of(first))) << follower.err;
        test::Run_options options;
        options.stdin_data = test::hex(one) + "\n";
        options.has_stdin = true;
        const test::Run_result appended =
            test::run(RECPACK_BINARY, {"recpack", "-a", file}, options);
        ASSERT_EQ(appended.status, 0) << appended.err;
        ASSERT_TRUE(follower.prints(line_of(first) + line_of(one))) << follower.err;
        // A checksum or a block's bytes: damage in a size field would make
        // the unit announce more than it holds, waited for as still written.
        Bytes damaged = packed(extension, {two, three});
        damaged[extension == ".zst" ? damaged.size() - 1 : damaged.size() / 2] ^= 0x10;
        append(file, damaged);
        append(file, packed(extension, {three, two}));
        const std::string before = line_of(first) + line_of(one) + line_of(three) + line_of(two);
        ASSERT_TRUE(follower.prints(before)) << follower.out << follower.err;
        // Said before the records after it, so already there.
        follower.says("recdump: skipped compressed bytes ");
        EXPECT_NE(follower.err.find("; records resume at decompressed offset 13"),
                  std::string::npos)
            << follower.err;
        const Bytes next = packed(extension, {one});
        const auto half = static_cast<std::ptrdiff_t>(next.size() / 2);
        append(file, Bytes(next.begin(), next.begin() + half));
        ASSERT_TRUE(follower.waits_at_end_of(file));
        EXPECT_TRUE(follower.prints_nothing_more()) << follower.out;
        writer.kill(SIGKILL);
        writer.wait();
        append(file, Bytes(next.begin() + half, next.end()));
        EXPECT_EQ(follower.status(), 2);
        EXPECT_EQ(follower.out, before + line_of(one));
        EXPECT_EQ(follower.err.rfind("recdump: skipped compressed bytes ", 0), 0) << follower.err;
        EXPECT_NE(follower.err.find("recdump: salvage skipped 1 damaged stretch: "),
                  std::string::npos)
            << follower.err;
    }
}

// A writer never waits for a follower, which holds no lock.
TEST_F(Follow_test, RecpackAppendsBesideAFollower) {
    const std::string file = path("a.zst");
    test::write_through(file, test::record(first));
    Follower follower({"-f", file});
    ASSERT_TRUE(follower.prints(line_of(first)));
    EXPECT_FALSE(test::holds_lock(follower.get_pid()));
    test::Run_options options;
    options.stdin_data = test::hex(second) + "\n";
    options.has_stdin = true;
    const test::Run_result appended = test::run(RECPACK_BINARY, {"recpack", "-a", file}, options);
    ASSERT_EQ(appended.status, 0) << appended.err;
    EXPECT_TRUE(follower.prints(line_of(first) + line_of(second)));
}

// Through a pipe, --line-buffered lets each line out as it is complete.
TEST_F(Follow_test, LineBufferedWritesEachLineThroughAPipe) {
    Follower follower({"-J", "--line-buffered", "-"}, true);
    const Bytes records = test::records({first, third});
    follower.feed(std::string(records.begin(), records.end() - 1));
    EXPECT_TRUE(follower.prints("{\"a\":1}\n"));
    EXPECT_TRUE(follower.prints_nothing_more());
    follower.feed(std::string(records.end() - 1, records.end()));
    EXPECT_TRUE(follower.prints("{\"a\":1}\nnull\n"));
}

const test::Cli_case usage_cases[] = {
    {"PidWithoutFollow", {"--pid", "1", "FILE"}, {}, "", "recdump: --pid needs -f (--follow)\n", 1},
    {"RetryWithoutFollow",
     {"--retry", "FILE"},
     {},
     "",
     "recdump: --retry needs -f (--follow)\n",
     1},
    {"UnknownWay",
     {"--follow=inode", "FILE"},
     {},
     "",
     "Invalid way [inode] for -f (--follow), one of descriptor, name is expected\n",
     1},
    {"BadPid",
     {"-f", "--pid", "0", "FILE"},
     {},
     "",
     "Invalid process id [0] for --pid, a whole number from 1 is expected\n",
     1},
    {"TwoFiles", {"-f", "FILE", "FILE"}, {}, "", "recdump: -f (--follow) follows one file\n", 1},
};

class Follow_usage : public test::Cli_test {};

TEST_P(Follow_usage, PrintsExactlyAndExitsWithItsStatus) {
    expect_param(RECDUMP_BINARY);
}

INSTANTIATE_TEST_SUITE_P(Recdump, Follow_usage, ::testing::ValuesIn(usage_cases), test::case_name);

}  // namespace
