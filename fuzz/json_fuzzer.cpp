// Unpacking and rendering of an arbitrary payload.
#include <cstdint>
#include <string>

#include "msgpack/unpacker.h"
#include "msgpack/exception.h"
#include "msgpack/json_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line;
    try {
        const Msgpack::Unpacker holder(data, static_cast<unsigned>(size));
        Msgpack::append_json(holder.get_root(), line);
    } catch (const System::Msgpack::exception&) {
    }
    return 0;
}
