#include "recdump/print_json.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/output_error.h"
#include "msgpack/json_line.h"

void put_json_line(std::string& line, const char* operation) {
    line += '\n';
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, at, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw Cli::output_error(operation, errno);
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

void print_json(Render_state& state, const unsigned char* data, unsigned int length) {
    std::string& line = state.line;
    line.clear();
    Msgpack::append_json(data, length, line);
    put_json_line(line, "print_json()");
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
