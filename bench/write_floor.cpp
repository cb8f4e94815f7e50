// The floor under `recdump -j`: copies a file of lines to standard output
// with one write(2) per line, as the per-line flush of JSON lines costs, and
// does nothing else.    write_floor LINES_FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    std::vector<char> buffer(std::size_t{1} << 20);
    std::size_t kept = 0;
    for (;;) {
        const ssize_t got = read(in, buffer.data() + kept, buffer.size() - kept);
        if (got < 0) return 1;
        if (got == 0) return kept == 0 ? 0 : 1;
        const char* start = buffer.data();
        const char* end = buffer.data() + kept + static_cast<std::size_t>(got);
        for (const char* newline;
             (newline = static_cast<const char*>(
                  std::memchr(start, '\n', static_cast<std::size_t>(end - start)))) != nullptr;
             start = newline + 1) {
            const auto size = static_cast<std::size_t>(newline + 1 - start);
            if (write(STDOUT_FILENO, start, size) != static_cast<ssize_t>(size)) return 1;
        }
        kept = static_cast<std::size_t>(end - start);
        if (kept == buffer.size()) return 1;  // a line longer than the buffer
        std::memmove(buffer.data(), start, kept);
    }
}
