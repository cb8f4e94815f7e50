// JSON Lines from an arbitrary payload: whatever unpacks renders as JSON text
// that the reader takes, and that text is a fixed point: packed and rendered
// again it is the same line.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Msgpack::Unpacker holder;
    Msgpack::Jsonl_writer writer;
    Msgpack::Jsonl_reader reader;
    std::string line;
    try {
        writer.append(holder.unpack(data, static_cast<unsigned>(size)), line);
    } catch (const System::Msgpack::exception&) {
        return 0;
    }
    std::string text = line;
    std::string packed;
    try {
        reader.pack(text, 1, packed);
    } catch (const System::Msgpack::exception& error) {
        fail(error.what(), line);
    }
    std::string again;
    try {
        const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
        const msgpack_object& value = holder.unpack(bytes, static_cast<unsigned>(packed.size()));
        if (holder.get_consumed() != packed.size()) fail("bytes after the packed value", line);
        writer.append(value, again);
    } catch (const System::Msgpack::exception&) {
        fail("the packed line does not unpack", line);
    }
    if (again != line) fail("not a fixed point", line + "\n" + again);
    return 0;
}
