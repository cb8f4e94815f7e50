#pragma once

#include <msgpack.h>

#include <cstdint>

namespace Msgpack {

// Unpacks the first MessagePack value of one payload and owns what msgpack-c
// made for it (the streaming unpacker and the value's zone) until destroyed.
// Whatever follows the first value in the payload is ignored.
class Unpacker {
public:
    class Object_iterator;

    // Copies the payload once into the unpacker's buffer and unpacks it.
    // Throws System::Msgpack::exception "Cannot unpack" when no complete,
    // well-formed value is there or msgpack-c runs out of memory (nothing is
    // left allocated then), and std::bad_alloc when the unpacker cannot be set
    // up at all.
    Unpacker(const unsigned char* data, unsigned int length);
    ~Unpacker();

    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // The unpacked value; valid while this holder lives.
    const msgpack_object& get_root() const noexcept { return result.data; }

private:
    void release() noexcept;

    msgpack_unpacker unpacker;
    msgpack_unpacked result;
    std::uint32_t fed;  // payload bytes handed over; 0 once released
};

}  // namespace Msgpack
