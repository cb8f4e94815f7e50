// The progress line: its text, and the tool on a pseudo-terminal drawing it,
// erasing it before an error message, at the end and on a fatal signal, and
// staying silent where it must.
#include "cli/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "cli/run.h"
#include "cli/standard_output.h"
#include "io/file.h"
#include "recdump/dump_run.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using test::Bytes;

std::string line_form(const std::string& line);

struct Line_case {
    Cli::Progress_figures figures;
    const char* line;
};

constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

TEST(Progress_line, ShowsWhatIsKnown) {
    const Line_case cases[] = {
        {{0, 0, 0, 0}, "recdump: 0 B, 0 records"},
        {{1023, 0, 7, 1}, "recdump: 1023 B, 7 records, 1023 B/s"},
        {{1536, 0, 3, 1}, "recdump: 1.5 KiB, 3 records, 1.5 KiB/s"},
        {{MiB, 4 * MiB, 10, 2},
         "recdump: 1.0 MiB of 4.0 MiB (25%), 10 records, 512.0 KiB/s, 0:06 left"},
        {{GiB, 100 * GiB, 123456789, 60},
         "recdump: 1.0 GiB of 100.0 GiB (1%), 123456789 records, 17.1 MiB/s, 1:39:00 left"},
        {{3 * GiB / 2, 3 * GiB / 2, 9, 3},
         "recdump: 1.5 GiB of 1.5 GiB (100%), 9 records, 512.0 MiB/s, 0:00 left"},
        // The decoder reads ahead of a file that shrank after its size was taken.
        {{5000, 4000, 1, 1}, "recdump: 4.9 KiB of 3.9 KiB (100%), 1 records, 4.9 KiB/s"},
        {{0, 4000, 0, 1}, "recdump: 0 B of 3.9 KiB (0%), 0 records, 0 B/s"},
    };
    for (const Line_case& c : cases) EXPECT_EQ(Cli::progress_line("recdump", c.figures), c.line);
    EXPECT_EQ(line_form("recdump: 1.5 KiB of 2 B (7%), 30 records, 0 B/s, 1:02:03 left"),
              "recdump: # U of # U (#%), # records, # U/s, #:#:# left");
}

constexpr unsigned short columns = 100;
// Long enough for the first records to be read, short for the test.
constexpr std::chrono::milliseconds first_draw = 100ms;

// What recdump's main does with `args` ("recdump [-q] FILE", hex lines),
// the first line due after `first_draw` instead of a second.
int dump(const std::vector<std::string>& args) {
    const bool quiet = args.size() > 2 && args[1] == "-q";
    const std::string name = args.back();
    Cli::buffer_standard_output();
    Cli::Progress progress("recdump", Cli::progress_wanted(quiet), first_draw);
    return Cli::run(
        [&] {
            IO::File file(name, IO::read);
            progress.start(file.get_input_size(), [&file] { return file.get_input_offset(); });
            Dump_run run(Dump_options{}, &progress);
            run.read(file, name);
            run.finish();
        },
        &progress);
}

class Pty_child {
public:
    Pty_child(const std::vector<std::string>& args, const std::string& stdin_path,
              bool stdout_on_terminal) {
        // A child killed by SIGPIPE must not take the test down with it.
        std::signal(SIGPIPE, SIG_IGN);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty");
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        // Nothing of ours for the child to print again.
        std::fflush(stdout);
        pid = fork();
        if (pid == 0) {
            // The child's signals as a shell would start it, whatever ours are.
            for (const int signal : {SIGPIPE, SIGINT, SIGTERM}) std::signal(signal, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            const int input = stdin_path.empty() ? in[0] : open(stdin_path.c_str(), O_RDONLY);
            dup2(input, 0);
            dup2(stdout_on_terminal ? slave : out[1], 1);
            dup2(slave, 2);
            // Standard output as a program started on the terminal has it:
            // line-buffered (ours was set before the fork).
            if (stdout_on_terminal) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
            for (int fd = 3; fd < 64; ++fd) close(fd);
            const int status = dump(args);
            std::fflush(nullptr);
            _exit(status);
        }
        close(slave);
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
        reader = std::thread([this] { read_terminal(); });
    }

    ~Pty_child() {
        close_input();
        close_out();
        if (pid > 0) wait();
        close(master);
    }

    void feed(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(input, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Feeds `record` every 10 ms for `duration`.
    void feed_for(std::chrono::milliseconds duration, const Bytes& record) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            feed(record);
            std::this_thread::sleep_for(10ms);
        }
    }

    void close_input() {
        if (input >= 0) close(input);
        input = -1;
    }

    // Up to `size` bytes of standard output; empty at its end.
    std::string read_out(std::size_t size) {
        std::string chunk(size, '\0');
        const ssize_t n = read(output, chunk.data(), size);
        chunk.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return chunk;
    }

    void close_out() {
        if (output >= 0) close(output);
        output = -1;
    }

    bool wait_for_terminal(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout,
                                [&] { return terminal_text.find(text) != std::string::npos; });
    }

    // Waits for the exit and the terminal's last bytes; the status, or 128 +
    // the signal.
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        reader.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t get_pid() const { return pid; }

    std::string terminal() {
        std::lock_guard<std::mutex> lock(mutex);
        return terminal_text;
    }

private:
    // Until the last descriptor of the terminal's other side closes (EIO).
    void read_terminal() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex);
            terminal_text.append(buffer, static_cast<std::size_t>(n));
            changed.notify_all();
        }
    }

    pid_t pid = -1;
    int master = -1;
    int input = -1;
    int output = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::string terminal_text;
};

// What a terminal shows after `bytes`: "\r" returns to the first column,
// "\n" starts a line, anything else overwrites; trailing blanks dropped.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (char c : bytes) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    return lines;
}

// The lines drawn: the text between each "\r" and the next control byte.
std::vector<std::string> drawn_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (std::size_t at = bytes.find('\r'); at != std::string::npos;
         at = bytes.find('\r', at + 1)) {
        const std::size_t end = bytes.find_first_of("\r\n", at + 1);
        std::string line = bytes.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        line.erase(line.find_last_not_of(' ') + 1);
        if (!line.empty() && line.compare(0, 9, "recdump: ") == 0) lines.push_back(line);
    }
    return lines;
}

// A drawn line's form: each run of digits and dots becomes '#', each unit
// 'U'. (std::regex trips a false warning of GCC 12 under the sanitizers.)
std::string line_form(const std::string& line) {
    std::string form;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(line[i])) != 0) {
            while (
                i + 1 < line.size() &&
                (std::isdigit(static_cast<unsigned char>(line[i + 1])) != 0 || line[i + 1] == '.'))
                ++i;
            form += '#';
        } else {
            form += line[i];
        }
    }
    for (const char* unit : {" B", " KiB", " MiB", " GiB"})
        for (std::size_t at; (at = form.find(std::string("#") + unit)) != std::string::npos;)
            form.replace(at, 1 + std::strlen(unit), "# U");
    return form;
}

const char* const unsized_line = "recdump: # U, # records, # U/s";
const char* const sized_line = "recdump: # U of # U (#%), # records, # U/s, #:# left";

void expect_lines_match(const std::string& terminal, const std::string& form) {
    const std::vector<std::string> lines = drawn_lines(terminal);
    EXPECT_FALSE(lines.empty()) << terminal;
    for (const std::string& line : lines) {
        EXPECT_EQ(line_form(line), form) << line;
        EXPECT_LT(line.size(), columns) << line;
    }
}

const Bytes one = test::record(test::from_hex("01 AB FF"));

class Progress_on_terminal : public test::Temp_dir_test {};

TEST_F(Progress_on_terminal, LineIsErasedBeforeTheErrorMessage) {
    Pty_child child({"recdump", "-"}, "", false);
    child.feed_for(300ms, one);
    EXPECT_TRUE(child.wait_for_terminal("records", 2s));
    child.feed(test::from_hex("00 00 00 05 01"));
    child.close_input();
    std::string out;
    for (std::string chunk; !(chunk = child.read_out(65536)).empty();) out += chunk;
    EXPECT_EQ(child.wait(), 2);

    // As many records as lines came before the cut one, 7 bytes each.
    const std::size_t records = out.size() / 7;
    const std::string message =
        "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of data "
        "requested. Read 1B out of 5B requested] (record " +
        std::to_string(records) + " at offset " + std::to_string(records * 7) + ")" +
        test::overrun_hint(5);
    const std::string terminal = child.terminal();
    expect_lines_match(terminal, unsized_line);
    // One line: the message alone, with nothing after it.
    EXPECT_EQ(screen(terminal), (std::vector<std::string>{message, ""})) << terminal;
    ASSERT_GE(terminal.size(), message.size() + 2);
    EXPECT_EQ(terminal.substr(terminal.size() - message.size() - 2), message + "\r\n");
    EXPECT_EQ(out.size() % 7, 0u);
    EXPECT_EQ(out.substr(0, 7), "01ABFF\n");
}

// A file of known size read no faster than its output is taken: the share
// and the time left show; the line is gone when the run ends.
TEST_F(Progress_on_terminal, SizeShareAndTimeLeftThenErasedAtTheEnd) {
    Bytes data;
    for (int i = 0; i < 20000; ++i) {
        const Bytes more = test::record(test::counting(60, static_cast<unsigned>(i)));
        data.insert(data.end(), more.begin(), more.end());
    }
    test::write_file(path("data.rec"), data);
    Pty_child child({"recdump", path("data.rec")}, "", false);
    // The line is drawn between records, so the output is taken slowly
    // until it shows.
    std::string out;
    const auto slow_until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < slow_until &&
           child.terminal().find("left") == std::string::npos) {
        out += child.read_out(2048);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(child.wait_for_terminal("left", 0s)) << child.terminal();
    for (std::string chunk; !(chunk = child.read_out(65536)).empty();) out += chunk;
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(out.size(), 20000u * 121);

    const std::string terminal = child.terminal();
    expect_lines_match(terminal, sized_line);
    EXPECT_NE(terminal.find(" of 1.2 MiB ("), std::string::npos) << terminal;
    EXPECT_EQ(screen(terminal), std::vector<std::string>{""}) << terminal;
}

TEST_F(Progress_on_terminal, NothingWhenQuietOrWhenStandardOutputIsTheTerminal) {
    {
        Pty_child child({"recdump", "-q", "-"}, "", false);
        child.feed_for(300ms, one);
        child.close_input();
        while (!child.read_out(65536).empty()) {
        }
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(child.terminal(), "");
    }
    {
        Pty_child child({"recdump", "-"}, "", true);
        child.feed_for(300ms, one);
        // Each line shows as it is printed, before the input ends.
        EXPECT_TRUE(child.wait_for_terminal("01ABFF", 2s)) << child.terminal();
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
        const std::string terminal = child.terminal();
        EXPECT_EQ(terminal.find("records"), std::string::npos);
        const std::vector<std::string> lines = screen(terminal);
        ASSERT_GE(lines.size(), 2u);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "01ABFF");
    }
}

// A pipe closed by its reader, or a termination, ends the run without a
// message: the line is erased all the same, and the signal still ends it.
TEST_F(Progress_on_terminal, FatalSignalErasesTheLine) {
    for (const int signal : {SIGPIPE, SIGTERM, SIGINT}) {
        Pty_child child({"recdump", "-"}, "", false);
        child.feed_for(300ms, one);
        ASSERT_TRUE(child.wait_for_terminal("records", 2s)) << signal;
        if (signal == SIGPIPE) {
            child.close_out();
            // The next block of output meets the closed pipe.
            child.feed(test::record(Bytes(100000, 0x11)));
        } else {
            kill(child.get_pid(), signal);
        }
        EXPECT_EQ(child.wait(), 128 + signal);
        const std::string terminal = child.terminal();
        EXPECT_FALSE(drawn_lines(terminal).empty());
        EXPECT_EQ(screen(terminal), std::vector<std::string>{""}) << signal << ": " << terminal;
    }
}

}  // namespace
