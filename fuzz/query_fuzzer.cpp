// A condition and a payload, split at the input's first NUL: parsing either
// gives a condition or a Syntax_error; deciding throws exactly for a payload
// that is not one MessagePack value (or whose keys -J could not write), and
// the paths of a projection pack one value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgpack/exception.h"
#include "msgpack/value_extent.h"
#include "query/condition.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

bool is_key_nesting(const System::Msgpack::exception& error) {
    return std::strstr(error.what(), "Map keys that are not strings nest") != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    if (split == nullptr) return 0;
    const std::string text(reinterpret_cast<const char*>(data),
                           static_cast<std::size_t>(split - data));
    const std::uint8_t* payload = split + 1;
    const std::size_t length = size - static_cast<std::size_t>(payload - data);
    const bool valid = Msgpack::is_one_value(payload, length);
    try {
        Query::Condition condition(text);
        try {
            condition.matches(payload, length);
            if (!valid) fail("decided on a payload that is no value", text);
        } catch (const System::Msgpack::exception& error) {
            if (valid && !is_key_nesting(error)) fail("refused a value", error.what());
        }
    } catch (const Query::Syntax_error&) {
    }
    try {
        Query::Projection projection(text);
        std::string out;
        try {
            projection.project(payload, length, out);
            if (!valid) fail("projected a payload that is no value", text);
            if (!Msgpack::is_one_value(reinterpret_cast<const unsigned char*>(out.data()),
                                       out.size()))
                fail("projected no value", text);
        } catch (const System::Msgpack::exception& error) {
            if (valid && !is_key_nesting(error)) fail("refused a value", error.what());
        }
    } catch (const Query::Syntax_error&) {
    }
    return 0;
}
