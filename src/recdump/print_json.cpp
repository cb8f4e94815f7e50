#include "recdump/print_json.h"

#include <cerrno>
#include <iostream>
#include <string>

#include "cli/output_error.h"
#include "msgpack/json_line.h"
#include "msgpack/unpacker.h"

void print_json(const unsigned char* data, unsigned int length) {
    // Reused across records: neither the zone nor the line costs an
    // allocation once it has grown.
    static Msgpack::Unpacker holder;
    static std::string line;
    line.clear();
    Msgpack::append_json(holder.unpack(data, length), line);
    // The value is rendered: its memory goes back before the line is written.
    holder.clear();
    errno = 0;
    std::cout << line << std::endl;
    if (!std::cout) throw Cli::output_error("print_json()", errno);
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
