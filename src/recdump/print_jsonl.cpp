#include "recdump/print_jsonl.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/output_error.h"
#include "msgpack/exception.h"

void print_jsonl(Render_state& state, const unsigned char* data, unsigned int length) {
    Msgpack::Unpacker& holder = state.holder;
    std::string& line = state.line;
    const msgpack_object& value = holder.unpack(data, length);
    if (holder.get_consumed() != length) {
        const std::size_t used = holder.get_consumed();
        holder.clear();
        throw System::Msgpack::exception(
            "print_jsonl()", "Input error",
            "Payload of " + std::to_string(length) + "B holds " + std::to_string(length - used) +
                "B after its first MessagePack value of " + std::to_string(used) + "B");
    }
    line.clear();
    state.writer.append(value, line);
    holder.clear();
    line += '\n';
    if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size())
        throw Cli::output_error("print_jsonl()", errno);
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
