#include "recdump/print_jsonl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/output_error.h"
#include "cli/standard_output.h"
#include "msgpack/exception.h"

void print_jsonl(Render_state& state, const unsigned char* data, unsigned int length) {
    std::string& line = state.line;
    line.clear();
    const std::size_t used = state.writer.append(data, length, line);
    if (used != length)
        throw System::Msgpack::exception(
            "print_jsonl()", "Input error",
            "Payload of " + std::to_string(length) + "B holds " + std::to_string(length - used) +
                "B after its first MessagePack value of " + std::to_string(used) + "B");
    line += '\n';
    if (char* room = Cli::standard_output_room(line.size())) {
        std::memcpy(room, line.data(), line.size());
        Cli::standard_output_taken(line.size());
    } else if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size()) {
        throw Cli::output_error("print_jsonl()", errno);
    }
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
