// JSON Lines from an arbitrary payload: rendered straight from its bytes it
// is exactly what the walk over the unpacked value gives (the same text, or
// the same refusal: "Cannot unpack", bytes left after the value, keys nested
// too deep); and whatever renders is JSON text that the reader takes and a
// fixed point: packed and rendered again it is the same line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "msgpack/exception.h"
#include "msgpack/jsonl_reader.h"
#include "msgpack/jsonl_writer.h"
#include "msgpack/unpacker.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", what, line.c_str());
    std::abort();
}

// As print_jsonl() did it: unpack, refuse bytes after the value, render.
std::string from_value(Msgpack::Unpacker& holder, Msgpack::Jsonl_writer& writer,
                       const std::uint8_t* data, std::size_t size) {
    try {
        const msgpack_object& value = holder.unpack(data, static_cast<unsigned>(size));
        if (holder.get_consumed() != size)
            return "leaves bytes after " + std::to_string(holder.get_consumed());
        std::string line;
        writer.append(value, line);
        return line;
    } catch (const System::Msgpack::exception& error) {
        return std::string("throws ") + error.what();
    }
}

std::string from_bytes(Msgpack::Jsonl_writer& writer, const std::uint8_t* data, std::size_t size) {
    std::string line = "kept";
    try {
        const std::size_t used = writer.append(data, size, line);
        if (used != size) {
            if (line != "kept") fail("a value that leaves bytes over is rendered", line);
            return "leaves bytes after " + std::to_string(used);
        }
    } catch (const System::Msgpack::exception& error) {
        if (line != "kept") fail("a refusal changed the line", line);
        return std::string("throws ") + error.what();
    }
    return line.substr(4);
}

bool refused(const std::string& outcome) {
    return outcome.compare(0, 7, "throws ") == 0 ||
           outcome.compare(0, 19, "leaves bytes after ") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Msgpack::Unpacker holder;
    Msgpack::Jsonl_writer writer;
    Msgpack::Jsonl_reader reader;
    const std::string line = from_value(holder, writer, data, size);
    const std::string rendered = from_bytes(writer, data, size);
    if (rendered != line) fail("rendered from the bytes", line + "\n" + rendered);
    if (line.compare(0, 19, "leaves bytes after ") == 0)
        return LLVMFuzzerTestOneInput(data, std::stoul(line.substr(19)));  // the value alone
    if (refused(line)) return 0;

    std::string text = line;
    std::string packed;
    try {
        reader.pack(text, 1, packed);
    } catch (const System::Msgpack::exception& error) {
        fail(error.what(), line);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
    const std::string again = from_value(holder, writer, bytes, packed.size());
    if (again != line) fail("not a fixed point", line + "\n" + again);
    return 0;
}
