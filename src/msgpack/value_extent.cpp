#include "msgpack/value_extent.h"

#include <cstdint>

#include "payload_reader.h"

namespace Msgpack {

static_assert(max_open_containers == payload::max_open, "one nesting limit for every walk");

Value_extent measure_value(const unsigned char* data, std::size_t length) noexcept {
    // Items still owed by each open container: a map owes two per entry.
    std::uint64_t owed[max_open_containers];
    std::uint64_t owed_total = 0;  // each item owed takes a byte at least
    unsigned open = 0;
    const unsigned char* at = data;
    const unsigned char* const end = data + length;
    const Value_extent incomplete{Value_extent::incomplete, 0};
    while (true) {
        if (at == end) return incomplete;
        payload::Item item;
        const unsigned char* next = payload::read_item(at, end, item);
        // The reader refuses the one byte no format has, and data cut short.
        if (next == nullptr)
            return *at == 0xC1 ? Value_extent{Value_extent::invalid, 0} : incomplete;
        at = next;
        if (item.type == payload::Type::array || item.type == payload::Type::map) {
            if (open == max_open_containers) return {Value_extent::invalid, 0};
            const std::uint64_t items =
                item.type == payload::Type::map ? std::uint64_t{item.size} * 2 : item.size;
            if (items != 0) {
                // Items not yet begun need a byte each: a count beyond the
                // bytes left ends the walk at once. Every outer level owes
                // one item that is under way, this container.
                owed[open++] = items;
                owed_total += items;
                if (owed_total - (open - 1) > static_cast<std::uint64_t>(end - at))
                    return incomplete;
                continue;
            }
        }
        // An item ended: it may end the containers around it.
        while (true) {
            if (open == 0) return {Value_extent::complete, static_cast<std::size_t>(at - data)};
            --owed_total;
            if (--owed[open - 1] != 0) break;
            --open;
        }
    }
}

}  // namespace Msgpack
