/*
 * Draws a status line on standard error and rewrites it in place, driven by the worker's own
 * record count. start() arms next_poll; once the count reaches it, poll() reads the clock, retunes
 * the stride and, when a draw is due, has draw() compose the line and write it over the last one.
 * stop() puts next_poll out of reach and erases the line. The worker and the signal action share
 * shown_columns, the number of columns to blank.
 */
#include "cli/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace Cli {

namespace {

// A signal action changes this value; with a lock inside, it could wait forever on the thread it
// interrupted.
static_assert(std::atomic<std::size_t>::is_always_lock_free);

constexpr std::int64_t millisecond = 1000000;
constexpr std::int64_t tick = 250 * millisecond;
constexpr std::uint64_t max_stride = 256;

// CLOCK_MONOTONIC_COARSE is read from the vDSO, without a system call, at
// the kernel's tick resolution: plenty for a line drawn four times a second.
std::int64_t coarse_now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Async-signal-safe: write(2) only.
void write_all(const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t done = ::write(STDERR_FILENO, data, size);
        // An interrupted write is retried and a short one continued; after other errors the rest
        // is dropped and the run goes on.
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

void write_spaces(std::size_t count) noexcept {
    static const char spaces[] = "                                                                ";
    while (count > 0) {
        const std::size_t chunk = std::min(count, sizeof spaces - 1);
        write_all(spaces, chunk);
        count -= chunk;
    }
}

// Async-signal-safe.
void erase_line(std::atomic<std::size_t>& shown_columns) noexcept {
    // Taking the count and zeroing it in one step makes a repeated erase write nothing.
    const std::size_t columns = shown_columns.exchange(0);
    if (columns == 0) return;
    write_all("\r", 1);
    write_spaces(columns);
    write_all("\r", 1);
}

std::size_t terminal_columns() noexcept {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    // The result is at least 1, so draw_line() can subtract 1 without wrapping.
    return 80;
}

// The line replaces the one shown, blanking what is left of a longer one; it
// keeps off the last column, where a terminal would wrap.
void draw_line(const std::string& line, std::atomic<std::size_t>& shown_columns) {
    const std::size_t columns = std::min(line.size(), terminal_columns() - 1);
    std::string text = "\r" + line.substr(0, columns);
    // Counted before the write, so that a signal arriving meanwhile erases
    // all of it.
    const std::size_t before = shown_columns.load();
    if (before > columns) text.append(before - columns, ' ');
    // Going from 60 columns to 52 appends 8 spaces, yet the count stays 60: until the write is
    // done, the old 60 are still on the terminal.
    shown_columns.store(std::max(before, columns));
    write_all(text.data(), text.size());
}

std::string bytes_text(double bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    // 3145728 becomes 3072, then 3 with unit at 1: "3.0 MiB". Past the last unit only the number
    // grows.
    std::size_t unit = 0;
    for (bytes /= 1024; bytes >= 1024 && unit + 1 < std::size(units); bytes /= 1024) ++unit;
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string duration_text(double seconds) {
    const auto total = static_cast<unsigned long long>(std::llround(seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", total / 60, total % 60);
    return text;
}

}  // namespace

std::string progress_line(const char* program, const Progress_figures& figures) {
    const auto offset = static_cast<double>(figures.input_offset);
    std::string line = std::string(program) + ": " + bytes_text(offset);
    const bool sized = figures.input_size > 0;
    if (sized) {
        const auto size = static_cast<double>(figures.input_size);
        const auto percent =
            std::min<std::uint64_t>(100, static_cast<std::uint64_t>(offset * 100 / size));
        line += " of " + bytes_text(size) + " (" + std::to_string(percent) + "%)";
    }
    line += ", " + std::to_string(figures.records) + " records";
    if (figures.seconds > 0) {
        const double rate = offset / figures.seconds;
        line += ", " + bytes_text(rate) + "/s";
        // At 100 of 400 bytes after 10 s the rate is 10, so 300 / 10 gives "0:30 left". An offset
        // past the size would wrap the unsigned subtraction.
        if (sized && rate > 0 && figures.input_offset <= figures.input_size)
            line += ", " +
                    duration_text(static_cast<double>(figures.input_size - figures.input_offset) /
                                  rate) +
                    " left";
    }
    return line;
}

bool progress_wanted(bool quiet) noexcept {
    return !quiet && isatty(STDERR_FILENO) != 0 && isatty(STDOUT_FILENO) == 0;
}

Progress::Progress(const char* program, bool show, std::chrono::milliseconds first_draw)
    : program(program),
      show(show),
      first_draw(std::chrono::duration_cast<std::chrono::nanoseconds>(first_draw).count()),
      erase_on_signal{SIGINT, SIGTERM, SIGPIPE} {}

Progress::~Progress() {
    stop();
}

void Progress::start(std::uint64_t size, std::function<std::uint64_t()> offset) {
    input_size = size;
    input_offset = std::move(offset);
    started = std::chrono::steady_clock::now();
    // Without show, next_poll keeps its maximum, so count() does not reach poll().
    if (!show || running) return;
    running = true;
    last_poll = coarse_now();
    next_draw = last_poll + first_draw;
    stride = 1;
    next_poll = records + 1;
    // The action holds this object's address, so it must be cleared before the object goes; the
    // destructor sees to that through stop().
    erase_on_signal.set(erase, this);
}

void Progress::erase(void* self) noexcept {
    erase_line(static_cast<Progress*>(self)->shown_columns);
}

void Progress::poll() noexcept {
    const std::int64_t now = coarse_now();
    const std::int64_t since = now - last_poll;
    last_poll = now;
    // With records 0.1 ms apart, clock granularity aside, the stride doubles up to 32, where polls
    // come 3.2 ms apart and neither branch applies. The wide band between the limits keeps the
    // stride from flipping back and forth.
    if (since < 2 * millisecond && stride < max_stride)
        stride *= 2;
    else if (since > 16 * millisecond && stride > 1)
        stride /= 2;
    next_poll = records + stride;
    if (now < next_draw) return;
    // Counted from now, not from the missed time, so a long record is followed by one draw rather
    // than a burst.
    next_draw = now + tick;
    draw();
}

// Being noexcept, this ends the process on an exception other than std::bad_alloc, so input_offset
// must not throw one.
void Progress::draw() noexcept {
    try {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        const Progress_figures figures{input_offset ? input_offset() : 0, input_size, records,
                                       elapsed.count()};
        draw_line(progress_line(program, figures), shown_columns);
    } catch (const std::bad_alloc&) {
        // A line that cannot be composed is not drawn; the run goes on.
    }
}

void Progress::stop() noexcept {
    if (!running) return;
    running = false;
    // Keeps later count() calls from drawing the line again.
    next_poll = UINT64_MAX;
    erase_on_signal.clear();
    erase_line(shown_columns);
}

}  // namespace Cli
