#include "msgpack/value_extent.h"

#include "payload_reader.h"

namespace Msgpack {

static_assert(max_open_containers == payload::max_open, "one nesting limit for every walk");

Value_extent Value_walk::step(const unsigned char* data, std::size_t arrived,
                              std::size_t limit) noexcept {
    const Value_extent incomplete{Value_extent::incomplete, 0};
    if (status == Value_extent::invalid) return {status, 0};
    if (status == Value_extent::complete) return {status, static_cast<std::size_t>(at)};
    if (needed > limit) return incomplete;
    while (true) {
        // Past the bytes here: data passed over, or a header not yet whole.
        if (at >= arrived) {
            needed = at == limit ? std::uint64_t{limit} + 1 : at + 1;
            return incomplete;
        }
        const unsigned char* const p = data + at;
        payload::Item item;
        const unsigned char* next = payload::read_head(p, data + arrived, item);
        if (next == nullptr) {
            // The reader refuses the one byte no format has, and headers cut short.
            if (*p == 0xC1) {
                status = Value_extent::invalid;
                return {status, 0};
            }
            needed = arrived == limit ? std::uint64_t{limit} + 1 : std::uint64_t{arrived} + 1;
            return incomplete;
        }
        at = static_cast<std::uint64_t>(next - data);
        if (item.type == payload::Type::str || item.type == payload::Type::bin ||
            item.type == payload::Type::ext) {
            at += item.size;
            if (at > limit) {
                needed = at;
                return incomplete;
            }
        } else if (item.type == payload::Type::array || item.type == payload::Type::map) {
            if (open == max_open_containers) {
                status = Value_extent::invalid;
                return {status, 0};
            }
            const std::uint64_t items =
                item.type == payload::Type::map ? std::uint64_t{item.size} * 2 : item.size;
            if (items != 0) {
                // Items not yet begun need a byte each: a count beyond the
                // bytes left ends the walk at once. Every outer level owes
                // one item that is under way, this container.
                owed[open++] = items;
                owed_total += items;
                const std::uint64_t least = at + owed_total - (open - 1);
                if (least > limit) {
                    needed = least;
                    return incomplete;
                }
                continue;
            }
        }
        // An item ended: it may end the containers around it.
        while (true) {
            if (open == 0) {
                status = Value_extent::complete;
                return {status, static_cast<std::size_t>(at)};
            }
            --owed_total;
            if (--owed[open - 1] != 0) break;
            --open;
        }
    }
}

}  // namespace Msgpack
