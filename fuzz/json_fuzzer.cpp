// Unpacking and rendering of an arbitrary payload: the one-pass renderer
// must give exactly the line (or the error) of the position-by-position walk.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_reference.h"
#include "msgpack/exception.h"
#include "msgpack/json_line.h"
#include "msgpack/unpacker.h"

namespace {

std::string outcome(const msgpack_object& root, bool reference) {
    std::string line;
    try {
        if (reference) return test::reference_json(root);
        Msgpack::append_json(root, line);
        return line;
    } catch (const System::Msgpack::exception& error) {
        return std::string("throws ") + error.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Msgpack::Unpacker holder;
    try {
        const msgpack_object& root = holder.unpack(data, static_cast<unsigned>(size));
        if (outcome(root, false) != outcome(root, true)) std::abort();
    } catch (const System::Msgpack::exception&) {
    }
    return 0;
}
