#include "recdump/print_json.h"

#include <cerrno>
#include <iostream>
#include <string>

#include "cli/output_error.h"
#include "msgpack/json_line.h"

void write_json_line(std::string& line, const char* operation) {
    // The format flushes each line to std::cout: the line goes to its stream
    // buffer whole, past the stream's sentry, insertion and flush (main gives
    // std::cout a buffer that passes it on in one write(2)).
    line += '\n';
    std::streambuf& out = *std::cout.rdbuf();
    const auto size = static_cast<std::streamsize>(line.size());
    errno = 0;
    if (out.sputn(line.data(), size) != size || out.pubsync() != 0)
        throw Cli::output_error(operation, errno);
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}

void print_json(Render_state& state, const unsigned char* data, unsigned int length) {
    std::string& line = state.line;
    line.clear();
    Msgpack::append_json(data, length, line);
    write_json_line(line, "print_json()");
}
