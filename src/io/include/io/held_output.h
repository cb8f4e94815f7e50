#pragma once

#include <cstddef>

namespace IO {

// Decoded bytes a decoder holds back until the check over their unit has
// passed: appended at the end, released as a whole, taken from the front.
class Held_output {
public:
    Held_output() noexcept = default;
    ~Held_output();
    Held_output(const Held_output&) = delete;
    Held_output& operator=(const Held_output&) = delete;

    // Room for at least `count` more bytes after those held; the pointer is
    // valid until the next call of any member.
    unsigned char* space(std::size_t count);

    // The first `count` bytes of the last space() are now held.
    void commit(std::size_t count) noexcept { used += count; }

    // Every held byte may now be taken.
    void release() noexcept { released = used; }

    // Exchanges the bytes and the storage of the two.
    void swap(Held_output& other) noexcept;

    // Drops the held bytes (their check failed).
    void discard() noexcept { used = released; }

    std::size_t held() const noexcept { return used - released; }
    const unsigned char* held_bytes() const noexcept { return storage + released; }
    std::size_t ready() const noexcept { return released - taken; }
    // The bytes of storage it has mapped.
    std::size_t get_capacity() const noexcept { return capacity; }

    // The next `count` released bytes in place, taken; null when fewer are
    // released. Valid until the next call of space().
    const unsigned char* view(std::size_t count) noexcept {
        if (released - taken < count) return nullptr;
        const unsigned char* bytes = storage + taken;
        taken += count;
        return bytes;
    }

    // The bytes committed since the storage was last reused, taken or not,
    // the last committed at their end: `size` of them. Valid until the next
    // call of space().
    const unsigned char* committed(std::size_t& size) const noexcept {
        size = used;
        return storage;
    }

    // Copies up to `max` released bytes to `buffer`; returns how many.
    std::size_t take(unsigned char* buffer, std::size_t max) noexcept;

private:
    // Mapped pages of its own, grown with mremap(2): growing moves page
    // tables, never bytes (malloc's realloc copies once its threshold has
    // risen past the size, and every copied page faults in again).
    unsigned char* storage = nullptr;
    std::size_t capacity = 0;
    std::size_t taken = 0;
    std::size_t released = 0;
    std::size_t used = 0;
};

}  // namespace IO
