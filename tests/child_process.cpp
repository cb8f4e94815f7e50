/*
 * Runs a program as a child process for tests, capturing its output and error in temporary files
 * and feeding its input from a pipe, a given file or a temporary one. The constructor prepares the
 * descriptors, forks and sets the child up before the exec; wait() collects the exit status and
 * reads the captured files back. The methods that collect the child share raw_status and reaped,
 * so an exit status is fetched once and kept. The lock helpers search /proc/locks for a process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

namespace {

std::string make_temp(const char* pattern, int* descriptor) {
    // mkstemp replaces the X's in place, so it needs a writable copy, which then holds the real
    // path.
    std::string name = pattern;
    *descriptor = mkstemp(&name[0]);
    if (*descriptor < 0) throw std::runtime_error("cannot make a temporary file");
    return name;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const Child_options& options) {
    // The test must survive writing to a pipe whose reader is gone.
    signal(SIGPIPE, SIG_IGN);
    int out_fd = -1;
    int err_fd = -1;
    int in_fd = -1;
    out_path = make_temp("/tmp/recpack-out-XXXXXX", &out_fd);
    err_path = make_temp("/tmp/recpack-err-XXXXXX", &err_fd);
    if (options.input_pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        // The test keeps only the write end, so that a child gone makes EPIPE.
        in_fd = ends[0];
        input_write = ends[1];
    } else if (!options.input_path.empty()) {
        in_fd = open(options.input_path.c_str(), O_RDONLY);
    } else {
        in_path = make_temp("/tmp/recpack-in-XXXXXX", &in_fd);
        if (write(in_fd, options.input.data(), options.input.size()) !=
            static_cast<ssize_t>(options.input.size()))
            throw std::runtime_error("cannot write the input file");
        // The child inherits this file offset; without the rewind it would start at the end and
        // read nothing.
        lseek(in_fd, 0, SEEK_SET);
    }
    if (in_fd < 0) throw std::runtime_error("cannot open the input");
    if (options.user != 0 && (fchown(out_fd, options.user, options.group) != 0 ||
                              fchown(err_fd, options.user, options.group) != 0))
        throw std::runtime_error("cannot hand the output files over");

    // args is passed on unchanged, so its first element must be the program's argv[0].
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid = fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Nothing of the test's (a lock it holds, other children's pipes) goes along.
        close_range(3, ~0u, 0);
        // Comes after the dup2 calls, so a test can start the program without a standard stream,
        // such as 1 for no output.
        for (const int descriptor : options.closed) close(descriptor);
        // Ignored signals stay ignored across exec, and the constructor ignores SIGPIPE.
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ})
            ::signal(signal, SIG_DFL);
        // The signal mask survives exec too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.file_size_limit != 0) {
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.address_limit != 0) {
            const rlimit limit{options.address_limit, options.address_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        // The user goes last: once setuid has dropped root, the group calls would be refused.
        if (options.user != 0 &&
            (setgroups(0, nullptr) != 0 || setgid(options.group) != 0 || setuid(options.user) != 0))
            _exit(126);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. wait()
        // reports this 127 as the status.
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    close(in_fd);
}

Child::~Child() {
    if (input_write >= 0) close(input_write);
    if (!reaped && pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &raw_status, 0);
    }
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    if (!in_path.empty()) std::remove(in_path.c_str());
}

// A pipe may accept only part of the data, so this goes on until all is written, blocking while
// the pipe is full. False means a write failed, as when the reader is gone.
bool Child::write_input(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(input_write, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Child::close_input() {
    if (input_write >= 0) close(input_write);
    // Keeps the destructor from closing the same descriptor number again.
    input_write = -1;
}

int Child::unread_input() const {
    int unread = 0;
    // Linux answers FIONREAD on either end of a pipe.
    if (input_write < 0 || ioctl(input_write, FIONREAD, &unread) != 0) return 0;
    return unread;
}

void Child::kill(int signal) {
    ::kill(pid, signal);
}

bool Child::has_ended() {
    if (reaped) return true;
    // With WNOHANG, waitpid returns 0 while the child still runs. Once it has ended, raw_status
    // stays for wait() to use.
    if (waitpid(pid, &raw_status, WNOHANG) != pid) return false;
    reaped = true;
    return true;
}

// Blocks until the child ends, so a child that reads its piped input to the end needs
// close_input() first.
Run_result Child::wait() {
    if (!reaped) {
        waitpid(pid, &raw_status, 0);
        reaped = true;
    }
    Run_result result;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    // Death by signal is reported as a shell does: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 128 + WTERMSIG(raw_status);
    result.max_rss_kb = 0;
    return result;
}

namespace {

bool has_lock_line(pid_t pid, bool waiting) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // The spaces keep pid 12 from matching 123.
    const std::string id = " " + std::to_string(pid) + " ";
    // A waiting request is listed with "->" before FLOCK, a held lock without it.
    while (std::getline(locks, line))
        if (line.find("FLOCK") != std::string::npos &&
            (line.find("-> FLOCK") != std::string::npos) == waiting &&
            line.find(id) != std::string::npos)
            return true;
    return false;
}

}  // namespace

bool waits_for_lock(pid_t pid) {
    return has_lock_line(pid, true);
}

bool holds_lock(pid_t pid) {
    return has_lock_line(pid, false);
}

}  // namespace test
