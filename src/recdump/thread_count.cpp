#include "recdump/thread_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

std::optional<unsigned> parse_thread_count(const std::string& text) {
    if (text.empty()) return std::nullopt;
    unsigned count = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        // Saturates above the largest count, so that no length overflows.
        count = std::min(count * 10 + static_cast<unsigned>(digit - '0'), max_threads + 1);
    }
    if (count < 1 || count > max_threads) return std::nullopt;
    return count;
}

unsigned online_cores() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    long cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    // More CPUs than the set holds, or no answer: every online one.
    if (cores < 1) cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 1) return 1;
    return cores > long{max_threads} ? max_threads : static_cast<unsigned>(cores);
}

std::optional<unsigned> thread_count(const Cli::Command_line& line) {
    const std::string* value = line.value('T');
    if (value == nullptr) return online_cores();
    const std::optional<unsigned> count = parse_thread_count(*value);
    if (!count)
        std::cerr << "Invalid thread count [" << *value << "], a whole number from 1 to "
                  << max_threads << " is expected" << std::endl;
    return count;
}
