#include "recpack/input_hint.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

const char* const binary_hint =
    "; the input looks like binary data, perhaps a record file: recpack reads lines of text";

// Bytes no line of text holds.
bool is_binary(unsigned char c) noexcept {
    return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
}

bool is_hex_digit(unsigned char c) noexcept {
    return std::isxdigit(c) != 0;
}

}  // namespace

std::string hex_input_hint(const unsigned char* line, std::size_t size) {
    if (std::any_of(line, line + size, is_binary)) return binary_hint;
    const unsigned char* first =
        std::find_if(line, line + size, [](unsigned char c) { return c != ' ' && c != '\t'; });
    if (first != line + size && (*first == '{' || *first == '[' || *first == '"'))
        return "; the input looks like JSON: use -J";
    return {};
}

std::string several_lines_hint(const char* line, std::size_t size) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    const char* end = line + size;
    const char* first = std::find_if_not(line, end, blank);
    if (first == end || (*first != '{' && *first != '[')) return {};
    if (std::find_if_not(first + 1, end, blank) != end) return {};
    return "; the input looks like JSON over several lines: -J reads one JSON text per line "
           "(jq -c writes them so)";
}

std::string jsonl_input_hint(const char* line, std::size_t size) {
    const auto* begin = reinterpret_cast<const unsigned char*>(line);
    const auto* end = begin + size;
    // A JSON text with a stray control byte is a damaged line, not binary.
    const bool starts_like_json =
        begin != end && std::strchr("{[\"-0123456789tfn \t", *begin) != nullptr && *begin != 0;
    if (!starts_like_json && std::any_of(begin, end, is_binary)) return binary_hint;
    // An optional carriage return ends a line from elsewhere.
    if (end != begin && end[-1] == '\r') --end;
    if (end - begin >= 2 && std::all_of(begin, end, is_hex_digit))
        return "; the input looks like hex: drop -J";
    return {};
}
