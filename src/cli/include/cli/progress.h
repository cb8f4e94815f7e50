#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace Cli {

// What one progress line shows.
struct Progress_figures {
    std::uint64_t input_offset;  // bytes of the stored input consumed
    std::uint64_t input_size;    // bytes of the stored input; 0 when unknown
    std::uint64_t records;
    double seconds;  // since the run started
};

// "<program>: 1.2 MiB of 4.0 MiB (30%), 8120 records, 1.1 MiB/s, 0:02 left";
// with the size unknown "<program>: 1.2 MiB, 8120 records, 1.1 MiB/s".
std::string progress_line(const char* program, const Progress_figures& figures);

// Whether a run shows progress: standard error is a terminal, standard
// output is not (a terminal shows the records themselves), and not `quiet`.
bool progress_wanted(bool quiet) noexcept;

// One self-rewriting status line on standard error while a long run goes
// on. From one second into the run an interval timer (SIGALRM) marks a line
// due four times a second; the worker draws it at its next count(), so the
// line stands still while one record is read. No thread: the worker pays one
// increment and one relaxed load per record, and nothing else changes for
// the process (its stdio and system calls stay single-threaded).
//
// At most one Progress is started at a time. While it runs, SIGALRM is its
// own (interrupted system calls restart), and SIGINT, SIGTERM and SIGPIPE
// (where they have their default action) erase the line before they end the
// process.
class Progress {
public:
    // Shows nothing at all unless `show`; `program` names the line.
    Progress(const char* program, bool show);
    // Calls stop().
    ~Progress();

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts the clock and, when shown, the timer; call once, on the thread
    // that will call count(). `input_offset` gives the bytes of the input
    // consumed so far; it is called from count() only.
    void start(std::uint64_t input_size, std::function<std::uint64_t()> input_offset);

    // The worker calls this after each record.
    void count() noexcept {
        ++records;
        if (due.load(std::memory_order_relaxed)) draw();
    }

    // Stops the timer and erases the line if one was drawn: after it returns,
    // standard error is as it was before the run. Idempotent; call it before
    // writing anything else to standard error.
    void stop() noexcept;

private:
    void draw() noexcept;

    // Set by the timer's signal handler.
    static std::atomic<bool> due;

    const char* program;
    bool show;
    bool running = false;
    std::uint64_t records = 0;
    std::function<std::uint64_t()> input_offset;
    std::uint64_t input_size = 0;
    std::chrono::steady_clock::time_point started;
};

}  // namespace Cli
