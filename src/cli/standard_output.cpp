#include "cli/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>

namespace Cli {

void buffer_standard_output() noexcept {
    if (isatty(STDOUT_FILENO) != 0) return;
    // Static: stdio may still flush it while the program exits.
    static char buffer[stdout_buffer_size];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

namespace {

class Straight_buffer : public std::streambuf {
protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            const ssize_t wrote =
                ::write(STDOUT_FILENO, text + done, static_cast<std::size_t>(count - done));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                break;  // errno tells the caller why
            }
            done += wrote;
        }
        return done;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }
};

}  // namespace

void pass_cout_straight_through() noexcept {
    // Static: std::cout may still be flushed while the program exits.
    static Straight_buffer buffer;
    std::cout.rdbuf(&buffer);
}

}  // namespace Cli
