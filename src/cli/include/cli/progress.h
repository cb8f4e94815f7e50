#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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
// on. From one second into the run, a display thread asks the worker for a
// snapshot four times a second; the worker takes it at its next count() (so
// the line stands still while one record is read) and the display thread
// draws it. The worker pays one increment and one relaxed load per record.
//
// At most one Progress is shown at a time. While its line is shown, SIGINT,
// SIGTERM and SIGPIPE (where they have their default action) erase it
// before they end the process.
class Progress {
public:
    // Shows nothing at all unless `show`; `program` names the line.
    Progress(const char* program, bool show);
    // Calls stop().
    ~Progress();

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts the clock and, when shown, the display thread; call once.
    // `input_offset` gives the bytes of the input consumed so far. It is
    // called only from count(), on the worker's thread, so it may read state
    // the worker owns without locking.
    void start(std::uint64_t input_size, std::function<std::uint64_t()> input_offset);

    // The worker calls this after each record.
    void count() noexcept {
        ++records;
        if (snapshot_wanted.load(std::memory_order_relaxed)) publish();
    }

    // Ends the display and erases its line if one was drawn: after it
    // returns, standard error is as it was before the run. Idempotent; call
    // it before writing anything else to standard error.
    void stop() noexcept;

private:
    void publish() noexcept;
    void display();

    const char* program;
    bool show;
    std::uint64_t records = 0;  // the worker's own
    std::function<std::uint64_t()> input_offset;
    std::uint64_t input_size = 0;
    std::chrono::steady_clock::time_point started;

    // The worker publishes a snapshot when asked; `fresh` releases it.
    std::atomic<bool> snapshot_wanted{false};
    std::atomic<bool> fresh{false};
    std::atomic<std::uint64_t> offset_snapshot{0};
    std::atomic<std::uint64_t> records_snapshot{0};
    std::atomic<std::int64_t> nanoseconds_snapshot{0};

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // guarded by mutex
    std::thread thread;
};

}  // namespace Cli
