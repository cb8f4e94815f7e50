#pragma once

#include <msgpack.h>

#include <cstddef>

namespace Msgpack {

// Unpacks the first MessagePack value of a payload into a memory zone of its
// own, which one holder reuses from record to record. The value refers into
// the payload (strings, bin and ext point at its bytes): the payload must
// outlive every use of the value. Whatever follows the first value is left
// alone; get_consumed() tells where it ended.
class Unpacker {
public:
    class Object_iterator;

    // Throws std::bad_alloc when the zone cannot be set up.
    Unpacker();
    // The same, then unpack(data, length).
    Unpacker(const unsigned char* data, unsigned int length);
    ~Unpacker();

    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    // Releases the previous value, then unpacks the first value of `data`.
    // Throws System::Msgpack::exception "Cannot unpack" when no complete,
    // well-formed value is there (empty, cut short, malformed, nested beyond
    // msgpack-c's 32 open containers) or memory runs out; no value is held
    // then. The result stays valid until the next unpack() or clear().
    const msgpack_object& unpack(const unsigned char* data, unsigned int length);
    // The same for callers that expect payloads that are no MessagePack:
    // null where unpack() throws, at no exception's cost.
    const msgpack_object* try_unpack(const unsigned char* data, unsigned int length) noexcept;

    // Releases the value and every zone chunk beyond the first, so that one
    // huge record does not keep its memory for the rest of the run.
    void clear() noexcept;

    // The unpacked value (nil when none is held).
    const msgpack_object& get_root() const noexcept { return root; }
    // Payload bytes the value took: the rest of the payload follows it.
    std::size_t get_consumed() const noexcept { return consumed; }

private:
    msgpack_zone zone;
    msgpack_object root;
    std::size_t consumed;
};

}  // namespace Msgpack
