#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "system/fatal_signals.h"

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
// on: the first `first_draw` into the run, then every quarter second. No
// thread and no timer: count() polls a coarse monotonic clock (read without
// a system call) once every `stride` records, a stride that doubles while
// polls come less than 2 ms apart and halves when they come more than 16 ms
// apart, up to 256. The worker pays one increment and one compare per
// record; the line stands still while one record is read.
//
// While a shown line runs, SIGINT, SIGTERM and SIGPIPE (where they have
// their default action) erase the line before they end the process, through
// System::Fatal_signal_action.
class Progress {
public:
    // Shows nothing at all unless `show`; `program` names the line. Throws
    // std::length_error when the process has too many signal actions set up.
    Progress(const char* program, bool show,
             std::chrono::milliseconds first_draw = std::chrono::seconds(1));
    // Calls stop().
    ~Progress();

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts the clock; call once, on the thread that will call count().
    // `input_offset` gives the bytes of the input consumed so far; it is
    // called from count() only.
    void start(std::uint64_t input_size, std::function<std::uint64_t()> input_offset);

    // The worker calls this after each record.
    void count() noexcept {
        if (++records >= next_poll) poll();
    }
    // The same after `done` records.
    void count(std::uint64_t done) noexcept {
        records += done;
        if (records >= next_poll) poll();
    }

    // Erases the line if one was drawn: after it returns, standard error is
    // as it was before the run. Idempotent; call it before writing anything
    // else to standard error.
    void stop() noexcept;

private:
    using Nanoseconds = std::int64_t;

    void poll() noexcept;
    void draw() noexcept;
    static void erase(void* self) noexcept;

    const char* program;
    bool show;
    bool running = false;
    std::uint64_t records = 0;
    std::uint64_t next_poll = UINT64_MAX;  // the record count that polls next
    std::uint64_t stride = 1;
    Nanoseconds first_draw;
    Nanoseconds last_poll = 0;
    Nanoseconds next_draw = 0;
    std::function<std::uint64_t()> input_offset;
    std::uint64_t input_size = 0;
    std::chrono::steady_clock::time_point started;
    // Columns of the line now on the terminal; 0 when none. Atomic: the
    // signal action erases the line.
    std::atomic<std::size_t> shown_columns{0};
    System::Fatal_signal_action erase_on_signal;
};

}  // namespace Cli
