#include "recdump/thread_count.h"

#include <algorithm>
#include <iostream>

#include "system/cores.h"

std::optional<unsigned> parse_thread_count(const std::string& text) {
    if (text.empty()) return std::nullopt;
    unsigned count = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        // Saturates above the largest count, so that no length overflows.
        count = std::min(count * 10 + static_cast<unsigned>(digit - '0'), max_threads + 1);
    }
    // Leading zeros pass, so "001" gives 1, while "0" and the saturated max_threads + 1 are
    // refused here.
    if (count < 1 || count > max_threads) return std::nullopt;
    return count;
}

std::optional<unsigned> thread_count(const Cli::Command_line& line) {
    const std::string* value = line.value('T');
    if (value == nullptr) return std::min(System::online_cores(), max_threads);
    const std::optional<unsigned> count = parse_thread_count(*value);
    if (!count)
        std::cerr << "Invalid thread count [" << *value << "], a whole number from 1 to "
                  << max_threads << " is expected" << std::endl;
    return count;
}
