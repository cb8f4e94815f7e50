/*
 * Keeps the latest records in a circle of slots. prepare() hands out the buffer of the slot being
 * filled, and commit() makes that record count; without a commit, the next prepare() reuses the
 * slot.
 */
#include "recdump/record_ring.h"

#include <algorithm>
#include <limits>

#include "records/record_reader.h"

// The cap leaves room for the extra slot, so wanted + 1 cannot wrap to 0.
Record_ring::Record_ring(std::uint64_t wanted) noexcept
    : wanted(static_cast<std::size_t>(
          std::min<std::uint64_t>(wanted, std::numeric_limits<std::size_t>::max() - 1))),
      limit(this->wanted + 1),
      filling(0),
      held(0) {}

unsigned char* Record_ring::prepare(std::uint32_t length) {
    if (filling == slots.size()) slots.emplace_back();
    Held& slot = slots[filling];
    // A slot keeps its buffer for the records after, unless that would hold
    // on to a large one for small records.
    const bool oversized = slot.capacity > (std::uint32_t{1} << 16) && slot.capacity / 2 > length;
    if (slot.capacity < length || oversized) {
        // Freeing first avoids holding both buffers, and a zero capacity stays true if the
        // allocation throws.
        slot.payload.reset();
        slot.capacity = 0;
        slot.payload = Records::allocate_payload(length);
        slot.capacity = length;
    }
    return slot.payload.get();
}

void Record_ring::commit(const Records::Record_place& place, std::size_t file) noexcept {
    slots[filling].place = place;
    slots[filling].file = file;
    filling = filling + 1 == limit ? 0 : filling + 1;
    if (held < wanted) ++held;
}
