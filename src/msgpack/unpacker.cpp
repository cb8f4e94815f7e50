#include "msgpack/unpacker.h"

#include <msgpack/unpack_define.h>

#include <new>

#include "msgpack/exception.h"
#include "msgpack/limits.h"

namespace Msgpack {

static_assert(max_open_containers == MSGPACK_EMBED_STACK_SIZE,
              "the walks over bytes refuse what msgpack-c refuses");

Unpacker::Unpacker() : root(), consumed(0) {
    if (!msgpack_zone_init(&zone, MSGPACK_ZONE_CHUNK_SIZE)) throw std::bad_alloc();
}

// The delegated constructor has finished before unpack() runs, so if that throws, the destructor
// still runs and frees the zone.
Unpacker::Unpacker(const unsigned char* data, unsigned int length) : Unpacker() {
    unpack(data, length);
}

Unpacker::~Unpacker() {
    msgpack_zone_destroy(&zone);
}

const msgpack_object& Unpacker::unpack(const unsigned char* data, unsigned int length) {
    const msgpack_object* value = try_unpack(data, length);
    if (value == nullptr) throw System::Msgpack::exception("Cannot unpack");
    return *value;
}

const msgpack_object* Unpacker::try_unpack(const unsigned char* data,
                                           unsigned int length) noexcept {
    clear();
    std::size_t offset = 0;
    const msgpack_unpack_return result =
        msgpack_unpack(reinterpret_cast<const char*>(data), length, &offset, &zone, &root);
    // EXTRA_BYTES is a complete first value with more bytes after it.
    if (result != MSGPACK_UNPACK_SUCCESS && result != MSGPACK_UNPACK_EXTRA_BYTES) {
        clear();
        return nullptr;
    }
    consumed = offset;
    return &root;
}

void Unpacker::clear() noexcept {
    msgpack_zone_clear(&zone);
    root = msgpack_object();
    consumed = 0;
}

}  // namespace Msgpack
