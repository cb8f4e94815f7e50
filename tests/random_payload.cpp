/*
 * Builds one random MessagePack value in a shared byte buffer and then, in some runs, damages it.
 * make() empties the buffer, draws the spine length and starts a recursion in which value()
 * chooses between leaf and container, and header() and big_endian() write markers and sizes. They
 * append straight to that buffer, so the order of the calls is the order of the bytes; text()
 * returns its bytes instead, because a string's size has to go out before its body. All choices
 * come from one engine that is not reset between payloads, so a payload depends on the seed and on
 * those made before it.
 */
#include "random_payload.h"

#include <cmath>
#include <cstring>

namespace test {

Bytes Random_payload::make() {
    out.clear();
    // Zero turns the spine off; otherwise 8 + 0..28 gives 8 to 36 levels.
    spine = pick(2) == 0 ? 8 + pick(29) : 0;
    value(0, true);
    // Five of the sixteen outcomes damage the payload; the other eleven leave it well-formed.
    switch (pick(16)) {
        case 0:
        case 1:
            // The new size is at most one less than the old, so at least one byte goes and the
            // result may be empty. pick() must not get 0, since n - 1 would wrap around.
            if (!out.empty()) out.resize(pick(static_cast<unsigned>(out.size())));
            break;
        case 2:
        case 3:
            for (unsigned i = 1 + pick(3); i > 0; --i)
                out.push_back(static_cast<unsigned char>(pick(256)));
            break;
        case 4:
            // value() has written at least one byte, so the range is not empty. The byte may land
            // in a string or binary body, where it is mere data and the payload stays decodable.
            out[pick(static_cast<unsigned>(out.size()))] = 0xC1;
            break;
        default:
            break;
    }
    return out;
}

void Random_payload::big_endian(std::uint64_t value, unsigned bytes) {
    // Counting down inside the condition lets the unsigned index stop at 0. The cast drops higher
    // bits, so 0x1234 in 2 bytes gives 12 34, and in 1 byte just 34. The signed integers in
    // scalar() rely on that.
    for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A fixed form when the size fits and a coin says so, else the 8-bit
// (`wide`, when the type has one), 16-bit or 32-bit form, wider than needed
// at times.
void Random_payload::header(unsigned char fix, unsigned fix_limit, unsigned char wide,
                            std::uint32_t size) {
    // The low bits of `fix` are clear up to the limit, so OR puts the size in: an array of 3
    // becomes 0x90 | 3 = 0x93. Three times in four the short form is taken.
    if (fix != 0 && size < fix_limit && pick(4) != 0) {
        out.push_back(static_cast<unsigned char>(fix | size));
        return;
    }
    // Binary and ext pass 0 because they have no fixed form here, and strings pass 0xA0; these
    // have an 8-bit size. For arrays and maps `wide` is already the 16-bit marker, hence the
    // `width - 1` below.
    const bool has_8 = fix == 0 || fix == 0xA0;
    unsigned width = has_8 && size < 256 && pick(2) == 0 ? 0 : size < 65536 && pick(2) == 0 ? 1 : 2;
    if (!has_8 && width == 0) width = 1;
    // Markers of one family are consecutive. A string of 5 bytes with width 1 gives 0xD9 + 1 =
    // 0xDA and the size as 00 05; an array of 17 with width 1 gives 0xDC and 00 11.
    out.push_back(static_cast<unsigned char>(wide + (has_8 ? width : width - 1)));
    big_endian(size, 1u << width);
}

Bytes Random_payload::text(unsigned pieces) {
    // Brackets and quotes that a careless renderer would take for structure,
    // control bytes, NUL, and UTF-8 well-formed or not.
    static const char* const table[] = {"a",
                                        "b",
                                        "x",
                                        "]",
                                        "}",
                                        ",",
                                        ":",
                                        "\"",
                                        "\\",
                                        "\n",
                                        "\t",
                                        "\x1f",
                                        "\x7f",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "\xC3",
                                        "\xED\xA0\x80",
                                        "\xFF",
                                        "\xE2\x82"};
    Bytes bytes;
    for (unsigned i = 0; i < pieces; ++i) {
        // One choice beyond the table stands for NUL, which strlen() below would measure as an
        // empty piece.
        const unsigned choice = pick(sizeof table / sizeof *table + 1);
        if (choice == sizeof table / sizeof *table) {
            bytes.push_back(0);
            continue;
        }
        const char* piece = table[choice];
        bytes.insert(bytes.end(), piece, piece + std::strlen(piece));
    }
    return bytes;
}

void Random_payload::scalar() {
    switch (pick(16)) {
        case 0:
            out.push_back(0xC0);
            break;
        case 1:
            out.push_back(pick(2) != 0 ? 0xC3 : 0xC2);
            break;
        case 2:
            out.push_back(static_cast<unsigned char>(pick(2) != 0 ? pick(128) : 0xE0 + pick(32)));
            break;
        case 3: {
            const unsigned width = pick(4);
            out.push_back(static_cast<unsigned char>(0xCC + width));
            // The first shift keeps as many top bits as the format holds, the second shortens the
            // number at random. With width 1, 64 - 16 = 48 leaves 16 bits, and a further shift of
            // 12 leaves 0 to 15 in a two-byte format.
            big_endian(engine() >> (64 - (8u << width)) >> pick(8u << width), 1u << width);
            break;
        }
        case 4: {
            // Signed formats hold values of 0 and above too.
            const unsigned width = pick(4);
            out.push_back(static_cast<unsigned char>(0xD0 + width));
            // big_endian() keeps the low bytes, so their top bit decides the sign. An 8-byte value
            // can be negative only when the shift is 0.
            big_endian(engine() >> pick(64), 1u << width);
            break;
        }
        case 5: {
            out.push_back(0xCA);
            float value;
            std::uint32_t bits = static_cast<std::uint32_t>(engine());
            if (pick(2) == 0)
                value =
                    static_cast<float>(pick(100000)) / std::pow(10.0f, static_cast<float>(pick(8)));
            else
                std::memcpy(&value, &bits, 4);
            // Both branches meet here: the bits are taken back from the float, whether it was
            // computed or copied from random bits, which may be a NaN or an infinity.
            std::memcpy(&bits, &value, 4);
            big_endian(bits, 4);
            break;
        }
        case 6:
        case 7: {
            out.push_back(0xCB);
            static const double specials[] = {0.0,
                                              -0.0,
                                              1e16,
                                              1e15,
                                              9999999999999998.0,
                                              1e-4,
                                              1e-5,
                                              0.1,
                                              5e-324,
                                              1.7976931348623157e308,
                                              HUGE_VAL,
                                              -HUGE_VAL,
                                              NAN,
                                              123456789012345678.0};
            double value;
            std::uint64_t bits = engine();
            // Four sources: a large integer over a power of ten, a negative short decimal (a drawn
            // 0 gives -0.0), a listed special value, or raw bits.
            const unsigned kind = pick(4);
            if (kind == 0)
                value = static_cast<double>(engine() >> pick(64)) / std::pow(10.0, pick(20));
            else if (kind == 1)
                value = -static_cast<double>(pick(1000000)) / std::pow(10.0, pick(10));
            else if (kind == 2)
                value = specials[pick(sizeof specials / sizeof *specials)];
            else
                std::memcpy(&value, &bits, 8);
            std::memcpy(&bits, &value, 8);
            big_endian(bits, 8);
            break;
        }
        case 8:
        case 9:
        case 10: {
            const Bytes body = text(pick(6));
            header(0xA0, 32, 0xD9, static_cast<std::uint32_t>(body.size()));
            out.insert(out.end(), body.begin(), body.end());
            break;
        }
        case 11:
        case 12: {
            const unsigned size = pick(5);
            header(0, 0, 0xC4, size);
            for (unsigned i = 0; i < size; ++i)
                out.push_back(static_cast<unsigned char>("]}\0a\xFF"[pick(5)]));
            break;
        }
        default: {
            // The timestamp sizes 4, 8 and 12 stand twice, so they come up more often; 17 has no
            // fixed form and 0 is an empty body.
            static const unsigned sizes[] = {0, 1, 2, 3, 4, 4, 8, 8, 12, 12, 16, 17};
            const unsigned size = sizes[pick(sizeof sizes / sizeof *sizes)];
            const bool fixed =
                (size == 1 || size == 2 || size == 4 || size == 8 || size == 16) && pick(2) == 0;
            if (fixed) {
                out.push_back(static_cast<unsigned char>(0xD4 + (size == 1   ? 0
                                                                 : size == 2 ? 1
                                                                 : size == 4 ? 2
                                                                 : size == 8 ? 3
                                                                             : 4)));
            } else {
                header(0, 0, 0xC7, size);
            }
            // 0xFF is type -1, the timestamp type, so about half of these are read as timestamps
            // when their size allows it.
            out.push_back(pick(2) == 0 ? 0xFF : static_cast<unsigned char>(pick(256)));
            for (unsigned i = 0; i < size; ++i) {
                // Zeros often enough for valid timestamp nanoseconds.
                out.push_back(pick(3) == 0 ? 0 : static_cast<unsigned char>(engine()));
            }
            break;
        }
    }
}

void Random_payload::value(unsigned depth, bool on_spine) {
    on_spine = on_spine && depth < spine;
    // On the spine the value must be a container. Off it, three of five draws give a scalar, and
    // from depth 6 all do, which ends the recursion.
    const unsigned kind = on_spine ? 1 + pick(2) : depth >= 6 ? 0 : pick(5);
    if (kind == 0 || kind >= 3) {
        scalar();
        return;
    }
    // A spine container needs at least one element to carry the spine on. The rare sizes 16 to 19
    // exceed what the fixed array and map forms can hold.
    unsigned size = on_spine ? 1 + pick(3) : pick(5);
    if (pick(64) == 0) size = 16 + pick(4);
    if (kind == 1) {
        header(0x90, 16, 0xDC, size);
        // Only the first element continues the spine, so there is one deep chain with shallow
        // branches beside it.
        for (unsigned i = 0; i < size; ++i) value(depth + 1, on_spine && i == 0);
        return;
    }
    header(0x80, 16, 0xDE, size);
    for (unsigned i = 0; i < size; ++i) {
        // Keys of every kind, containers among them: those nest keys in keys.
        if (pick(3) != 0) {
            const unsigned length = pick(4);
            header(0xA0, 32, 0xD9, length);
            for (unsigned j = 0; j < length; ++j)
                out.push_back(static_cast<unsigned char>("kn\"\\"[pick(4)]));
        } else {
            // A key counts as two levels deeper and leaves the spine, so keys nested in keys reach
            // the depth limit sooner.
            value(depth + 2, false);
        }
        value(depth + 1, on_spine && i == 0);
    }
}

}  // namespace test
