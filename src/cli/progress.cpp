#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <new>

namespace Cli {

namespace {

using namespace std::chrono_literals;

constexpr auto tick = 250ms;
constexpr auto first_draw = 1s;  // into the run

// Columns of the line now on the terminal; 0 when none. Global so that a
// signal handler can erase the line.
std::atomic<std::size_t> shown_columns{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGPIPE};
struct sigaction previous_actions[std::size(fatal_signals)];
bool handlers_installed = false;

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

extern "C" void erase_and_end(int signal) {
    const int saved = errno;
    erase_line();
    std::signal(signal, SIG_DFL);
    std::raise(signal);  // delivered, with the default action, on return
    errno = saved;
}

// Only over the default action: an ignored signal stays ignored.
void install_handlers() noexcept {
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
        struct sigaction action {};
        sigaction(fatal_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_DFL) continue;
        action.sa_handler = erase_and_end;
        sigemptyset(&action.sa_mask);
        sigaction(fatal_signals[i], &action, nullptr);
    }
    handlers_installed = true;
}

void restore_handlers() noexcept {
    if (!handlers_installed) return;
    for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
        sigaction(fatal_signals[i], &previous_actions[i], nullptr);
    handlers_installed = false;
}

std::size_t terminal_columns() noexcept {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The line replaces the one shown; it keeps off the last column, where a
// terminal would wrap.
void draw(const std::string& line) {
    const std::size_t columns = std::min(line.size(), terminal_columns() - 1);
    const std::size_t before = shown_columns.load();
    std::string text = "\r" + line.substr(0, columns);
    if (before > columns) text.append(before - columns, ' ');
    write_all(text.data(), text.size());
    shown_columns.store(std::max(before, columns));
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
    const auto total = static_cast<unsigned long long>(seconds + 0.5);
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
    if (!show || thread.joinable()) return;
    install_handlers();
    thread = std::thread([this] { display(); });
}

void Progress::publish() noexcept {
    snapshot_wanted.store(false, std::memory_order_relaxed);
    offset_snapshot.store(input_offset ? input_offset() : 0, std::memory_order_relaxed);
    records_snapshot.store(records, std::memory_order_relaxed);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    nanoseconds_snapshot.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
        std::memory_order_relaxed);
    fresh.store(true, std::memory_order_release);
    wake.notify_one();
}

void Progress::display() {
    std::unique_lock<std::mutex> lock(mutex);
    auto next_request = started + first_draw;
    for (;;) {
        const bool woken = wake.wait_until(lock, next_request, [this] {
            return stopping || fresh.load(std::memory_order_acquire);
        });
        if (stopping) return;
        if (!woken) {
            snapshot_wanted.store(true, std::memory_order_relaxed);
            next_request += tick;
            continue;
        }
        fresh.store(false, std::memory_order_relaxed);
        const Progress_figures figures{
            offset_snapshot.load(std::memory_order_relaxed), input_size,
            records_snapshot.load(std::memory_order_relaxed),
            static_cast<double>(nanoseconds_snapshot.load(std::memory_order_relaxed)) / 1e9};
        try {
            draw(progress_line(program, figures));
        } catch (const std::bad_alloc&) {
            // A line that cannot be composed is not drawn; the run goes on.
        }
    }
}

void Progress::stop() noexcept {
    if (thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    erase_line();
    restore_handlers();
}

}  // namespace Cli
