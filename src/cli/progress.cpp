#include "cli/progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace Cli {

std::atomic<bool> Progress::due{false};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

constexpr suseconds_t tick_microseconds = 250000;
constexpr time_t first_draw_seconds = 1;

// Columns of the line now on the terminal; 0 when none. Global so that a
// signal handler can erase the line.
std::atomic<std::size_t> shown_columns{0};

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGPIPE};
struct sigaction previous_actions[std::size(fatal_signals)];

// Async-signal-safe: write(2) only.
void write_all(const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t done = ::write(STDERR_FILENO, data, size);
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
void erase_line() noexcept {
    const std::size_t columns = shown_columns.exchange(0);
    if (columns == 0) return;
    write_all("\r", 1);
    write_spaces(columns);
    write_all("\r", 1);
}

// Installed with SA_RESETHAND: the signal raised again on the way out takes
// its default action.
extern "C" void erase_and_end(int signal) {
    const int saved = errno;
    erase_line();
    raise(signal);
    errno = saved;
}

// Only over the default action: an ignored signal stays ignored.
void install_fatal_handlers() noexcept {
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        sigaction(fatal_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = erase_and_end;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigemptyset(&action.sa_mask);
        sigaction(fatal_signals[i], &action, nullptr);
    }
}

void restore_fatal_handlers() noexcept {
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
        sigaction(fatal_signals[i], &previous_actions[i], nullptr);
}

std::size_t terminal_columns() noexcept {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The line replaces the one shown, blanking what is left of a longer one; it
// keeps off the last column, where a terminal would wrap.
void draw_line(const std::string& line) {
    const std::size_t columns = std::min(line.size(), terminal_columns() - 1);
    std::string text = "\r" + line.substr(0, columns);
    // Counted before the write, so that a signal arriving meanwhile erases
    // all of it.
    const std::size_t before = shown_columns.load();
    if (before > columns) text.append(before - columns, ' ');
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

Progress::Progress(const char* program, bool show) : program(program), show(show) {}

Progress::~Progress() {
    stop();
}

void Progress::start(std::uint64_t size, std::function<std::uint64_t()> offset) {
    input_size = size;
    input_offset = std::move(offset);
    started = std::chrono::steady_clock::now();
    if (!show || running) return;
    running = true;
    due.store(false);
    install_fatal_handlers();
    // The timer only marks a line due. Once installed the handler stays: a
    // late tick after stop() must not take SIGALRM's default action.
    struct sigaction action {};
    action.sa_handler = [](int) { due.store(true, std::memory_order_relaxed); };
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    itimerval timer{};
    timer.it_value.tv_sec = first_draw_seconds;
    timer.it_interval.tv_usec = tick_microseconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void Progress::draw() noexcept {
    due.store(false, std::memory_order_relaxed);
    if (!running) return;
    try {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
        const Progress_figures figures{input_offset ? input_offset() : 0, input_size, records,
                                       elapsed.count()};
        draw_line(progress_line(program, figures));
    } catch (const std::bad_alloc&) {
        // A line that cannot be composed is not drawn; the run goes on.
    }
}

void Progress::stop() noexcept {
    if (!running) return;
    running = false;
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    erase_line();
    restore_fatal_handlers();
}

}  // namespace Cli
