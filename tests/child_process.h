#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace test {

struct Child_options {
    // Standard input: a pipe the test feeds (write_input, close_input), else
    // the file or directory at `input_path`, else `input` from a temporary file.
    bool input_pipe = false;
    std::string input_path;
    std::string input;
    uid_t user = 0;  // run as this user and group when nonzero
    gid_t group = 0;
    std::uint64_t file_size_limit = 0;  // RLIMIT_FSIZE in bytes, 0 for none
    std::uint64_t address_limit = 0;    // RLIMIT_AS in bytes, 0 for none
    std::vector<int> closed;            // standard descriptors the child starts without
};

// A program running beside the test, with default signal dispositions and
// its output collected in temporary files. The destructor kills and reaps a
// child still running.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const Child_options& options = {});
    ~Child();

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t get_pid() const noexcept { return pid; }

    // Writes to the input pipe; false when the child no longer reads it.
    bool write_input(const std::string& data);
    void close_input();
    // Bytes written to the pipe that the child has not read yet.
    int unread_input() const;

    void kill(int signal);
    // Waits for the end of the child; status as in Run_result.
    Run_result wait();
    // Whether the child has ended, without waiting.
    bool has_ended();

private:
    pid_t pid = -1;
    int input_write = -1;
    std::string out_path;
    std::string err_path;
    std::string in_path;
    bool reaped = false;
    int raw_status = 0;
};

// Waits up to `seconds` for `condition` to hold, polling; returns whether it did.
template <class Condition>
bool eventually(Condition&& condition, double seconds = 20);

// Whether process `pid` waits for a flock(2) lock (an "->" line in /proc/locks).
bool waits_for_lock(pid_t pid);
// Whether process `pid` holds a flock(2) lock.
bool holds_lock(pid_t pid);

}  // namespace test

#include <chrono>
#include <thread>

template <class Condition>
bool test::eventually(Condition&& condition, double seconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
