#include "msgpack/value_extent.h"

namespace Msgpack {

Value_extent Value_walk::step(const unsigned char* data, std::size_t arrived,
                              std::size_t limit) noexcept {
    using payload::Item_walk;
    using payload::Type;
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
        item.size = 0;  // set for every container; gcc cannot see it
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
        if (walk.get_open() != 0) --unbegun;
        if (item.type == Type::str || item.type == Type::bin || item.type == Type::ext) {
            at += item.size;
            if (at > limit) {
                needed = at;
                return incomplete;
            }
        } else if (item.type == Type::array || item.type == Type::map) {
            const Item_walk::Enter entered = walk.enter(item);
            if (entered == Item_walk::Enter::refused) {
                status = Value_extent::invalid;
                return {status, 0};
            }
            if (entered == Item_walk::Enter::opened) {
                // Items not yet begun need a byte each: a count beyond the
                // bytes left ends the walk at once.
                unbegun += item.type == Type::map ? std::uint64_t{item.size} * 2 : item.size;
                if (at + unbegun > limit) {
                    needed = at + unbegun;
                    return incomplete;
                }
                continue;
            }
        }
        Item_walk::End end;
        while ((end = walk.end_item()) == Item_walk::End::closed) {
        }
        if (end == Item_walk::End::done) {
            status = Value_extent::complete;
            return {status, static_cast<std::size_t>(at)};
        }
    }
}

}  // namespace Msgpack
