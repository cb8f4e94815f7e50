// Rendering an arbitrary payload: the line straight from its bytes must be
// exactly the line (or the refusal) of the position-by-position walk over the
// unpacked value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_reference.h"
#include "msgpack/exception.h"
#include "msgpack/json_line.h"
#include "msgpack/unpacker.h"

namespace {

std::string from_value(const std::uint8_t* data, std::size_t size) {
    static Msgpack::Unpacker holder;
    try {
        return test::reference_json(holder.unpack(data, static_cast<unsigned>(size)));
    } catch (const System::Msgpack::exception& error) {
        return std::string("throws ") + error.what();
    }
}

std::string from_bytes(const std::uint8_t* data, std::size_t size) {
    std::string line = "kept";
    try {
        Msgpack::append_json(data, size, line);
    } catch (const System::Msgpack::exception& error) {
        if (line != "kept") return "a refusal changed the line";
        return std::string("throws ") + error.what();
    }
    return line.substr(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string expected = from_value(data, size);
    const std::string line = from_bytes(data, size);
    if (line != expected) {
        std::fprintf(stderr, "expected: %s\nrendered: %s\n", expected.c_str(), line.c_str());
        std::abort();
    }
    return 0;
}
