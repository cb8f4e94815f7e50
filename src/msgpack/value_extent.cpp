#include "msgpack/value_extent.h"

#include <cstdint>

namespace Msgpack {

namespace {

std::uint64_t big_endian(const unsigned char* bytes, unsigned size) noexcept {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

Value_extent measure_value(const unsigned char* data, std::size_t length) noexcept {
    // Items still owed by each open container: a map owes two per entry.
    std::uint64_t owed[max_open_containers];
    std::uint64_t owed_total = 0;  // each item owed takes a byte at least
    unsigned open = 0;
    std::size_t at = 0;
    const Value_extent incomplete{Value_extent::incomplete, 0};
    while (true) {
        if (at == length) return incomplete;
        const unsigned char type = data[at];
        std::size_t field = 0;    // bytes of the size or count after the type byte
        std::uint64_t body = 0;   // bytes after the field (or the fixed size)
        std::uint64_t items = 0;  // of a container
        bool container = false;
        if (type <= 0x7F || type >= 0xE0 || type == 0xC0 || type == 0xC2 || type == 0xC3) {
        } else if (type <= 0x8F) {
            container = true;
            items = std::uint64_t{type & 0x0Fu} * 2;
        } else if (type <= 0x9F) {
            container = true;
            items = type & 0x0Fu;
        } else if (type <= 0xBF) {
            body = type & 0x1Fu;
        } else {
            switch (type) {
                case 0xC4:
                case 0xD9:
                    field = 1;
                    break;  // bin8, str8
                case 0xC5:
                case 0xDA:
                    field = 2;
                    break;
                case 0xC6:
                case 0xDB:
                    field = 4;
                    break;
                case 0xC7:
                    field = 1;
                    body = 1;
                    break;  // ext: the type byte too
                case 0xC8:
                    field = 2;
                    body = 1;
                    break;
                case 0xC9:
                    field = 4;
                    body = 1;
                    break;
                case 0xCA:
                case 0xCE:
                case 0xD2:
                    body = 4;
                    break;
                case 0xCB:
                case 0xCF:
                case 0xD3:
                    body = 8;
                    break;
                case 0xCC:
                case 0xD0:
                    body = 1;
                    break;
                case 0xCD:
                case 0xD1:
                    body = 2;
                    break;
                case 0xD4:
                    body = 2;
                    break;  // fixext: type byte and data
                case 0xD5:
                    body = 3;
                    break;
                case 0xD6:
                    body = 5;
                    break;
                case 0xD7:
                    body = 9;
                    break;
                case 0xD8:
                    body = 17;
                    break;
                case 0xDC:
                case 0xDE:
                    field = 2;
                    container = true;
                    break;
                case 0xDD:
                case 0xDF:
                    field = 4;
                    container = true;
                    break;
                default:
                    return {Value_extent::invalid, 0};  // 0xC1
            }
        }
        ++at;
        if (length - at < field) return incomplete;
        if (field != 0) {
            const std::uint64_t value = big_endian(data + at, static_cast<unsigned>(field));
            at += field;
            if (container)
                items = type == 0xDE || type == 0xDF ? value * 2 : value;
            else
                body += value;
        }
        if (container) {
            if (open == max_open_containers) return {Value_extent::invalid, 0};
            if (items != 0) {
                // Items not yet begun need a byte each: a count beyond the
                // bytes left ends the walk at once. Every outer level owes
                // one item that is under way, this container.
                owed[open++] = items;
                owed_total += items;
                if (owed_total - (open - 1) > length - at) return incomplete;
                continue;
            }
        } else {
            if (length - at < body) return incomplete;
            at += static_cast<std::size_t>(body);
        }
        // An item ended: it may end the containers around it.
        while (true) {
            if (open == 0) return {Value_extent::complete, at};
            --owed_total;
            if (--owed[open - 1] != 0) break;
            --open;
        }
    }
}

}  // namespace Msgpack
