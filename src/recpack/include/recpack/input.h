#pragma once

#include <cstddef>
#include <string>

// Bytes read straight from an open descriptor with read(2), so that a read
// error is told from the end of the input and reported with its cause.
class Input {
public:
    // `name` is what messages call the input ("standard input"). The
    // descriptor stays the caller's.
    Input(int descriptor, std::string name);

    // Throws, as read() would, when the descriptor cannot be read at all:
    // closed (see Cli::guard_standard_descriptors) or open for writing only.
    // System::exception "[Input::check_readable()] - Error: [IO error] -
    // Description: [Cannot read <name>, error <n> (<text>)]".
    void check_readable() const;

    // Waits, without reading, until a read would not block: data has
    // arrived or the input has ended. A writer that locks its target only
    // then never holds the lock while a reader that feeds it opens the file.
    void wait_until_ready() const noexcept;

    // Whether the input is a terminal, where a person types the lines.
    bool is_terminal() const noexcept;

    // Reads up to `capacity` bytes into `buffer`; returns 0 only at the end
    // of the input. Throws System::exception "[Input::read()] - Error: [IO
    // error] - Description: [Cannot read <name>, error <n> (<text>)]".
    std::size_t read(char* buffer, std::size_t capacity);

private:
    int descriptor;
    std::string name;
};
