#pragma once

#include <cstddef>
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

}  // namespace Msgpack
