#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "records/record_place.h"

// The last `wanted` complete records seen, with their places and payloads:
// what --tail prints at the end. Memory is those records and one more, the
// one being read, so that a record cut short never displaces a complete one.
// Slots are added as records arrive, never ahead of them.
class Record_ring {
public:
    // A held record; `file` is the caller's number for its file.
    struct Held {
        Records::Record_place place;
        std::size_t file = 0;
        std::unique_ptr<unsigned char[]> payload;
        std::uint32_t capacity = 0;
    };

    explicit Record_ring(std::uint64_t wanted) noexcept;

    // The buffer for the next record's payload of `length` bytes. Throws
    // System::exception when it cannot be allocated.
    unsigned char* prepare(std::uint32_t length);
    // Keeps the record prepared last, the oldest giving way once `wanted`
    // are held.
    void commit(const Records::Record_place& place, std::size_t file) noexcept;

    // Calls `visit(const Held&)` for each record held, oldest first.
    template <class Visit>
    void for_each(Visit&& visit) const {
        if (held == 0) return;
        std::size_t at = (filling + slots.size() - held) % slots.size();
        for (std::size_t i = 0; i < held; ++i, at = at + 1 == slots.size() ? 0 : at + 1)
            visit(slots[at]);
    }

private:
    std::size_t wanted;
    std::size_t limit;    // slots at most: wanted + 1
    std::size_t filling;  // the slot the next record goes into
    std::size_t held;
    std::vector<Held> slots;
};
