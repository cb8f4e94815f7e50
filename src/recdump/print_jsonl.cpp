#include "recdump/print_jsonl.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/output_error.h"
#include "msgpack/exception.h"
#include "msgpack/jsonl_writer.h"
#include "msgpack/unpacker.h"

void print_jsonl(const unsigned char* data, unsigned int length) {
    // Reused across records: once grown, a record costs no allocation.
    static Msgpack::Unpacker holder;
    static Msgpack::Jsonl_writer writer;
    static std::string line;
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
    writer.append(value, line);
    holder.clear();
    line += '\n';
    if (fwrite_unlocked(line.data(), 1, line.size(), stdout) != line.size())
        throw Cli::output_error("print_jsonl()", errno);
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
