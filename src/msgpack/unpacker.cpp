#include "msgpack/unpacker.h"

#include <cstring>
#include <new>

#include "msgpack/exception.h"

namespace Msgpack {

namespace {
// Room beyond the payload, so the buffer never grows while it is fed.
constexpr std::size_t spare = 65536;
}  // namespace

Unpacker::Unpacker(const unsigned char* data, unsigned int length) : fed(0) {
    if (!msgpack_unpacker_init(&unpacker, static_cast<std::size_t>(length) + spare))
        throw std::bad_alloc();
    if (length > 0) std::memcpy(msgpack_unpacker_buffer(&unpacker), data, length);
    msgpack_unpacker_buffer_consumed(&unpacker, length);
    fed = length;
    // msgpack_unpacker_next frees whatever zone the result already holds.
    std::memset(&result, 0, sizeof result);
    if (msgpack_unpacker_next(&unpacker, &result) != MSGPACK_UNPACK_SUCCESS) {
        msgpack_unpacker_destroy(&unpacker);
        if (result.zone != nullptr) {
            msgpack_zone_free(result.zone);
            std::memset(&result, 0, sizeof result);
        }
        fed = 0;
        throw System::Msgpack::exception("Cannot unpack");
    }
}

Unpacker::~Unpacker() {
    release();
}

void Unpacker::release() noexcept {
    if (fed == 0) return;
    msgpack_unpacker_destroy(&unpacker);
    if (result.zone != nullptr) msgpack_zone_free(result.zone);
    fed = 0;
}

}  // namespace Msgpack
