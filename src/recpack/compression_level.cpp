#include "recpack/compression_level.h"

#include <algorithm>
#include <iostream>

namespace {

// The level `text` names when it is a whole number (digits only) in `range`.
std::optional<int> parse_level(const std::string& text, IO::Level_range range) {
    if (text.empty()) return std::nullopt;
    int level = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        // Saturates past the highest level, so that no digit count overflows.
        level = std::min(level * 10 + (digit - '0'), range.highest + 1);
    }
    if (level < range.lowest || level > range.highest) return std::nullopt;
    return level;
}

}  // namespace

bool compression_level(const Cli::Command_line& line, IO::Back_end back_end,
                       const std::string& target, std::optional<int>& level) {
    const std::string* given = nullptr;
    for (const auto& option : line.options)
        if (option.first == level_key || option.first == Cli::digits_key) given = &option.second;
    level.reset();
    if (given == nullptr) return true;
    const std::string& value = *given;
    const std::optional<IO::Level_range> range = IO::level_range(back_end);
    if (!range) {
        std::cerr << "Invalid compression level [" << value << "]: " << target
                  << " is written without compression" << std::endl;
        return false;
    }
    level = parse_level(value, *range);
    if (level) return true;
    std::cerr << "Invalid compression level [" << value << "] for " << IO::back_end_name(back_end)
              << ", a whole number from " << range->lowest << " to " << range->highest
              << " is expected" << std::endl;
    return false;
}
