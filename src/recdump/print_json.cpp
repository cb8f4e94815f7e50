#include "recdump/print_json.h"

#include <cerrno>
#include <iostream>
#include <string>

#include "cli/output_error.h"
#include "msgpack/json_line.h"

void print_json(Render_state& state, const unsigned char* data, unsigned int length) {
    std::string& line = state.line;
    line.clear();
    Msgpack::append_json(data, length, line);
    errno = 0;
    std::cout << line << std::endl;
    if (!std::cout) throw Cli::output_error("print_json()", errno);
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
