#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Msgpack {

// Writes at the end of a caller's string through a raw cursor, so that a
// character costs no capacity check: the caller asks for room for what it
// is about to write, then writes it. The string grows in large steps and
// takes its final size at finish(); a writer destroyed unfinished (an
// exception on the way) leaves the string as it found it.
class Line_output {
public:
    explicit Line_output(std::string& line) noexcept
        : line(line), kept(line.size()), limit(line.data() + line.size()) {}
    ~Line_output() { line.resize(kept); }

    Line_output(const Line_output&) = delete;
    Line_output& operator=(const Line_output&) = delete;

    // The cursor at the end of what the string held.
    char* start() noexcept { return line.data() + kept; }
    // A cursor with room for `count` more characters at `at`: `at` itself,
    // or its place in the grown string (cursors taken earlier are invalid
    // then; offsets stay valid).
    char* reserve(char* at, std::size_t count) {
        if (static_cast<std::size_t>(limit - at) >= count) return at;
        return grow(at, count);
    }
    // Writes `count` characters of `text` (null when `count` is 0, as
    // msgpack-c's empty strings are) at `at`; returns the cursor after them.
    char* append(char* at, const char* text, std::size_t count) {
        if (count == 0) return at;
        at = reserve(at, count);
        std::memcpy(at, text, count);
        return at + count;
    }
    std::size_t offset(const char* at) const noexcept {
        return static_cast<std::size_t>(at - line.data());
    }
    char* at(std::size_t offset) noexcept { return line.data() + offset; }
    // The string ends at `at`.
    void finish(const char* at) {
        kept = offset(at);
        line.resize(kept);
    }

private:
    char* grow(char* at, std::size_t count);

    std::string& line;
    std::size_t kept;  // the size the string takes if the writer ends now
    char* limit;
};

namespace detail {

struct Digit_pairs {
    char text[200];
    constexpr Digit_pairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};

inline constexpr Digit_pairs digit_pairs;

inline constexpr std::uint64_t powers_of_ten[20] = {1u,
                                                    10u,
                                                    100u,
                                                    1000u,
                                                    10000u,
                                                    100000u,
                                                    1000000u,
                                                    10000000u,
                                                    100000000u,
                                                    1000000000u,
                                                    10000000000u,
                                                    100000000000u,
                                                    1000000000000u,
                                                    10000000000000u,
                                                    100000000000000u,
                                                    1000000000000000u,
                                                    10000000000000000u,
                                                    100000000000000000u,
                                                    1000000000000000000u,
                                                    10000000000000000000u};

}  // namespace detail

// Writes the decimal digits of `value` at `at` (at most 20), as std::to_chars
// does, and returns the cursor after them. Cheaper than to_chars on the
// numbers of a line: the length from the bit length instead of a loop of
// divisions, and 32-bit arithmetic below 10^8.
inline char* write_decimal(char* at, std::uint64_t value) noexcept {
    if (value < 10) {
        *at = static_cast<char>('0' + value);
        return at + 1;
    }
    // floor(bits * log10(2)) is the digit count or one short of it.
    const unsigned guess = (64u - static_cast<unsigned>(__builtin_clzll(value))) * 1233u >> 12;
    char* const end = at + guess + (value >= detail::powers_of_ten[guess] ? 1 : 0);
    char* p = end;
    while (value >= 100000000u) {
        auto low = static_cast<std::uint32_t>(value % 100000000u);
        value /= 100000000u;
        for (int i = 0; i < 4; ++i, low /= 100) {
            p -= 2;
            std::memcpy(p, detail::digit_pairs.text + 2 * (low % 100), 2);
        }
    }
    auto rest = static_cast<std::uint32_t>(value);
    for (; rest >= 100; rest /= 100) {
        p -= 2;
        std::memcpy(p, detail::digit_pairs.text + 2 * (rest % 100), 2);
    }
    if (rest >= 10) {
        std::memcpy(p - 2, detail::digit_pairs.text + 2 * rest, 2);
    } else {
        p[-1] = static_cast<char>('0' + rest);
    }
    return end;
}

}  // namespace Msgpack
