#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "msgpack/limits.h"

namespace Msgpack {
namespace payload {

// Reading MessagePack straight from a payload's bytes, one item at a time,
// for every walk that needs no object tree: skipping, measuring, checking and
// rendering. It accepts and refuses exactly what msgpack-c's unpacker does,
// so that a payload renders or fails as it does through Unpacker: every
// format but C1, values read whole, and at most max_open_containers
// containers waiting for entries; a container of any size that starts while
// all of them are in use is refused.

enum class Type : std::uint8_t {
    nil,
    boolean,
    positive,  // also a signed format holding 0 or more
    negative,
    float32,
    float64,
    str,
    bin,
    ext,
    array,
    map,
};

struct Item {
    Type type;
    std::int8_t ext_type;
    std::uint32_t size;  // bytes of str, bin and ext data; entries of a container
    union {
        bool boolean;
        std::uint64_t positive;
        std::int64_t negative;
        float float32;
        double float64;
        const unsigned char* data;  // str, bin and ext data (ext without its type)
    };
};

namespace detail {

inline std::uint16_t load16(const unsigned char* p) noexcept {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t load32(const unsigned char* p) noexcept {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return __builtin_bswap32(value);
}
inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return __builtin_bswap64(value);
}

inline bool have(const unsigned char* p, const unsigned char* end, std::size_t count) noexcept {
    return static_cast<std::size_t>(end - p) >= count;
}

// The data of a str, bin or ext of `size` bytes at `p`: past it, or null when
// cut short; with `whole` false, `p` itself, the data not needed.
template <bool whole>
inline const unsigned char* with_data(const unsigned char* p, const unsigned char* end,
                                      std::uint32_t size, Item& item) noexcept {
    if (whole && !have(p, end, size)) return nullptr;
    item.size = size;
    item.data = p;
    return whole ? p + size : p;
}

template <bool whole>
inline const unsigned char* ext(const unsigned char* p, const unsigned char* end,
                                std::uint32_t size, Item& item) noexcept {
    if (!have(p, end, 1)) return nullptr;
    item.type = Type::ext;
    item.ext_type = static_cast<std::int8_t>(p[0]);
    return with_data<whole>(p + 1, end, size, item);
}

inline const unsigned char* signed_value(std::int64_t value, const unsigned char* next,
                                         Item& item) noexcept {
    if (value < 0) {
        item.type = Type::negative;
        item.negative = value;
    } else {
        item.type = Type::positive;
        item.positive = static_cast<std::uint64_t>(value);
    }
    return next;
}

// The formats after the one-byte ones, by their first byte.
template <bool whole>
inline const unsigned char* read_wide(const unsigned char* p, const unsigned char* end,
                                      Item& item) noexcept {
    const unsigned char lead = *p++;
    switch (lead) {
        case 0xC0:
            item.type = Type::nil;
            return p;
        case 0xC2:
        case 0xC3:
            item.type = Type::boolean;
            item.boolean = lead == 0xC3;
            return p;
        case 0xC4:
            if (!have(p, end, 1)) return nullptr;
            item.type = Type::bin;
            return with_data<whole>(p + 1, end, p[0], item);
        case 0xC5:
            if (!have(p, end, 2)) return nullptr;
            item.type = Type::bin;
            return with_data<whole>(p + 2, end, load16(p), item);
        case 0xC6:
            if (!have(p, end, 4)) return nullptr;
            item.type = Type::bin;
            return with_data<whole>(p + 4, end, load32(p), item);
        case 0xC7:
            if (!have(p, end, 1)) return nullptr;
            return ext<whole>(p + 1, end, p[0], item);
        case 0xC8:
            if (!have(p, end, 2)) return nullptr;
            return ext<whole>(p + 2, end, load16(p), item);
        case 0xC9:
            if (!have(p, end, 4)) return nullptr;
            return ext<whole>(p + 4, end, load32(p), item);
        case 0xCA: {
            if (!have(p, end, 4)) return nullptr;
            const std::uint32_t bits = load32(p);
            item.type = Type::float32;
            std::memcpy(&item.float32, &bits, 4);
            return p + 4;
        }
        case 0xCB: {
            if (!have(p, end, 8)) return nullptr;
            const std::uint64_t bits = load64(p);
            item.type = Type::float64;
            std::memcpy(&item.float64, &bits, 8);
            return p + 8;
        }
        case 0xCC:
            if (!have(p, end, 1)) return nullptr;
            item.type = Type::positive;
            item.positive = p[0];
            return p + 1;
        case 0xCD:
            if (!have(p, end, 2)) return nullptr;
            item.type = Type::positive;
            item.positive = load16(p);
            return p + 2;
        case 0xCE:
            if (!have(p, end, 4)) return nullptr;
            item.type = Type::positive;
            item.positive = load32(p);
            return p + 4;
        case 0xCF:
            if (!have(p, end, 8)) return nullptr;
            item.type = Type::positive;
            item.positive = load64(p);
            return p + 8;
        case 0xD0:
            if (!have(p, end, 1)) return nullptr;
            return signed_value(static_cast<std::int8_t>(p[0]), p + 1, item);
        case 0xD1:
            if (!have(p, end, 2)) return nullptr;
            return signed_value(static_cast<std::int16_t>(load16(p)), p + 2, item);
        case 0xD2:
            if (!have(p, end, 4)) return nullptr;
            return signed_value(static_cast<std::int32_t>(load32(p)), p + 4, item);
        case 0xD3:
            if (!have(p, end, 8)) return nullptr;
            return signed_value(static_cast<std::int64_t>(load64(p)), p + 8, item);
        case 0xD4:
            return ext<whole>(p, end, 1, item);
        case 0xD5:
            return ext<whole>(p, end, 2, item);
        case 0xD6:
            return ext<whole>(p, end, 4, item);
        case 0xD7:
            return ext<whole>(p, end, 8, item);
        case 0xD8:
            return ext<whole>(p, end, 16, item);
        case 0xD9:
            if (!have(p, end, 1)) return nullptr;
            item.type = Type::str;
            return with_data<whole>(p + 1, end, p[0], item);
        case 0xDA:
            if (!have(p, end, 2)) return nullptr;
            item.type = Type::str;
            return with_data<whole>(p + 2, end, load16(p), item);
        case 0xDB:
            if (!have(p, end, 4)) return nullptr;
            item.type = Type::str;
            return with_data<whole>(p + 4, end, load32(p), item);
        case 0xDC:
        case 0xDE:
            if (!have(p, end, 2)) return nullptr;
            item.type = lead == 0xDC ? Type::array : Type::map;
            item.size = load16(p);
            return p + 2;
        case 0xDD:
        case 0xDF:
            if (!have(p, end, 4)) return nullptr;
            item.type = lead == 0xDD ? Type::array : Type::map;
            item.size = load32(p);
            return p + 4;
        default:  // C1, never used
            return nullptr;
    }
}

template <bool whole>
inline const unsigned char* read_item(const unsigned char* p, const unsigned char* end,
                                      Item& item) noexcept {
    if (p == end) return nullptr;
    const unsigned char lead = *p;
    if (lead < 0x80) {
        item.type = Type::positive;
        item.positive = lead;
        return p + 1;
    }
    if (lead >= 0xE0) {
        item.type = Type::negative;
        item.negative = static_cast<std::int8_t>(lead);
        return p + 1;
    }
    if (lead >= 0xA0 && lead < 0xC0) {
        item.type = Type::str;
        return with_data<whole>(p + 1, end, lead & 0x1Fu, item);
    }
    if (lead < 0xA0) {
        item.type = lead < 0x90 ? Type::map : Type::array;
        item.size = lead & 0x0Fu;
        return p + 1;
    }
    return read_wide<whole>(p, end, item);
}

}  // namespace detail

// Reads the item at `p`: a whole scalar, str, bin or ext, or a container's
// header (its entries follow). Returns the position after it, or null when
// the payload is cut short or `p` holds C1.
inline const unsigned char* read_item(const unsigned char* p, const unsigned char* end,
                                      Item& item) noexcept {
    return detail::read_item<true>(p, end, item);
}

// Reads the item at `p` as read_item() does, but of a str, bin or ext only
// its header: returns where its data begins, item.size bytes that may reach
// past `end`. For a walk that passes over data it does not hold.
inline const unsigned char* read_head(const unsigned char* p, const unsigned char* end,
                                      Item& item) noexcept {
    return detail::read_item<false>(p, end, item);
}

// The containers open around the next item of a walk over one value, read
// with read_item() or read_head(): the walk's one record of where it is. A
// caller reads an item, hands a container's header to enter(), and hands
// every item that is complete (a scalar, str, bin, ext or empty container,
// then each container that closes) to end_item(). Holds no pointer, so a walk
// may stop between items and go on over bytes that moved.
class Item_walk {
public:
    enum class Enter : std::uint8_t {
        opened,   // its entries come next
        empty,    // nothing opens: the container is a complete item
        refused,  // max_open_containers are open already
    };
    // What an item's end leads to.
    enum class End : std::uint8_t {
        done,    // the value is complete
        key,     // a map's key: its value comes next
        entry,   // another entry of the container comes next
        closed,  // the container is complete, an item of the one around it
    };

    // Containers open: the next item is inside all of them.
    unsigned get_open() const noexcept { return open; }
    // Whether the innermost open container is a map.
    bool in_map() const noexcept { return open != 0 && levels[open - 1].map; }
    // Whether the next item is a map's key.
    bool at_key() const noexcept { return open != 0 && levels[open - 1].at_key; }
    // After end_item() returned closed: whether that container was a map.
    bool closed_map() const noexcept { return levels[open].map; }

    // Takes the header of an array or map just read.
    Enter enter(const Item& item) noexcept {
        if (open == max_open_containers) return Enter::refused;
        if (item.size == 0) return Enter::empty;
        const bool map = item.type == Type::map;
        levels[open++] = Level{item.size, map, map};
        return Enter::opened;
    }

    // Counts a complete item in the container around it.
    End end_item() noexcept {
        if (open == 0) return End::done;
        Level& level = levels[open - 1];
        if (level.at_key) {
            level.at_key = false;
            return End::key;
        }
        return end_entry();
    }
    // end_item() for a key, when at_key() was true before it.
    void end_key() noexcept { levels[open - 1].at_key = false; }
    // end_item() for an item that is no key, inside a container.
    End end_entry() noexcept {
        Level& level = levels[open - 1];
        if (--level.left == 0) {
            --open;
            return End::closed;
        }
        level.at_key = level.map;
        return End::entry;
    }

    // Reads on from `p` until the containers open beyond `depth` are
    // complete; returns the position after them, or null where the unpacker
    // fails (the walk is spent then).
    const unsigned char* close_to(unsigned depth, const unsigned char* p,
                                  const unsigned char* end) noexcept {
        while (open > depth) {
            Item item;
            p = read_item(p, end, item);
            if (p == nullptr) return nullptr;
            if (item.type == Type::array || item.type == Type::map) {
                const Enter entered = enter(item);
                if (entered == Enter::refused) return nullptr;
                if (entered == Enter::opened) continue;
            }
            while (open > depth && end_item() == End::closed) {
            }
        }
        return p;
    }

    // Reads the rest of `item`, read just before `next`: a container's
    // entries. Returns the position after the item, or null where the
    // unpacker fails; the walk is where it was before the item, which the
    // caller has yet to end.
    const unsigned char* pass(const Item& item, const unsigned char* next,
                              const unsigned char* end) noexcept {
        if (item.type != Type::array && item.type != Type::map) return next;
        const unsigned depth = open;
        switch (enter(item)) {
            case Enter::opened:
                return close_to(depth, next, end);
            case Enter::empty:
                return next;
            case Enter::refused:
                break;
        }
        return nullptr;
    }

    // Reads the rest of `item`, read just before `next`, and on until the
    // value around it is complete; returns the position after that value,
    // or null where the unpacker fails (the walk is spent then).
    const unsigned char* finish(const Item& item, const unsigned char* next,
                                const unsigned char* end) noexcept {
        next = pass(item, next, end);
        if (next == nullptr) return nullptr;
        while (end_item() == End::closed) {
        }
        return close_to(0, next, end);
    }

private:
    struct Level {
        std::uint32_t left;  // entries not yet complete
        bool map;
        bool at_key;  // a map's key comes next, or is under way
    };

    Level levels[max_open_containers];
    unsigned open = 0;
};

}  // namespace payload
}  // namespace Msgpack
