// MessagePack from arbitrary JSON text: the quick reading packs or refuses
// exactly as the exact one alone does, and whatever the reader takes packs as
// exactly one value, whose line packs and renders back to itself.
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

// Renders a packed value; aborts unless it is exactly one complete value.
std::string render(Msgpack::Unpacker& holder, Msgpack::Jsonl_writer& writer,
                   const std::string& packed, const std::string& source) {
    std::string line;
    try {
        const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
        const msgpack_object& value = holder.unpack(bytes, static_cast<unsigned>(packed.size()));
        if (holder.get_consumed() != packed.size()) fail("bytes after the packed value", source);
        writer.append(value, line);
    } catch (const System::Msgpack::exception&) {
        fail("the packed value does not unpack", source);
    }
    return line;
}

// The value packed, or the refusal's text.
std::string outcome(Msgpack::Jsonl_reader& reader, const std::string& source) {
    std::string text = source;
    std::string packed;
    try {
        reader.pack(text, 1, packed);
    } catch (const System::Msgpack::exception& error) {
        return std::string("refused: ") + error.what();
    }
    return "packed: " + packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Msgpack::Jsonl_reader reader;
    static Msgpack::Jsonl_reader exact(Msgpack::Jsonl_reader::Reading::exact_only);
    Msgpack::Jsonl_writer writer;
    Msgpack::Unpacker holder;
    const std::string source(reinterpret_cast<const char*>(data), size);
    const std::string result = outcome(reader, source);
    if (result != outcome(exact, source)) fail("the readings differ", source);
    if (result.compare(0, 8, "packed: ") != 0) return 0;
    const std::string packed = result.substr(8);
    const std::string line = render(holder, writer, packed, source);
    std::string again = line;
    std::string repacked;
    try {
        reader.pack(again, 1, repacked);
    } catch (const System::Msgpack::exception& error) {
        fail(error.what(), line);
    }
    if (render(holder, writer, repacked, line) != line) fail("not a fixed point", line);
    return 0;
}
