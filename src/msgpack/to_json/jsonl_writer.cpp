#include "msgpack/jsonl_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base64.h"
#include "line_output.h"
#include "msgpack/exception.h"
#include "msgpack/item_walk.h"
#include "timestamp.h"
#include "utf8.h"

namespace Msgpack {

namespace {

// What a byte needs inside a JSON string: 0 nothing, 1 an escape, 2 the
// UTF-8 check (a byte of 0x80 or above).
struct Byte_classes {
    unsigned char kind[256];
    constexpr Byte_classes() : kind() {
        for (int c = 0; c < 0x20; ++c) kind[c] = 1;
        kind[static_cast<unsigned char>('"')] = 1;
        kind[static_cast<unsigned char>('\\')] = 1;
        for (int c = 0x80; c < 0x100; ++c) kind[c] = 2;
    }
};

constexpr Byte_classes byte_classes;

char* write_escape(char* p, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    *p++ = '\\';
    switch (c) {
        case '"':
            *p++ = '"';
            break;
        case '\\':
            *p++ = '\\';
            break;
        case '\b':
            *p++ = 'b';
            break;
        case '\t':
            *p++ = 't';
            break;
        case '\n':
            *p++ = 'n';
            break;
        case '\f':
            *p++ = 'f';
            break;
        case '\r':
            *p++ = 'r';
            break;
        default:
            std::memcpy(p, "u00", 3);
            p[3] = hex[c >> 4];
            p[4] = hex[c & 15];
            p += 5;
            break;
    }
    return p;
}

// Input bytes handled per reservation of output room: each byte takes at
// most 6 characters ("\u00XX"), and a sequence that starts in the chunk may
// run 3 bytes past it.
constexpr std::size_t string_chunk = 4096;

#ifdef __SSE2__
// Bits of the bytes that a JSON string cannot copy as they are: below 0x20,
// '"', '\\', and 0x80 or above (a signed compare below 0x20 catches those).
unsigned special_bytes(__m128i bytes) {
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                         _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}

template <class Word>
Word load(const unsigned char* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

template <class Word>
void store(char* at, Word word) {
    std::memcpy(at, &word, sizeof word);
}

// A text of 1 to 16 bytes that needs no escape or check, copied with a few
// overlapping loads and stores that stay inside it; false when some byte
// needs attention, and nothing is written then.
[[gnu::always_inline]] inline bool write_short_plain(char* p, const unsigned char* s,
                                                     std::size_t size) {
    if (size >= 8) {
        const auto head = load<std::uint64_t>(s);
        const auto tail = load<std::uint64_t>(s + size - 8);
        if (special_bytes(
                _mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head))) != 0)
            return false;
        store(p, head);
        store(p + size - 8, tail);
    } else if (size >= 4) {
        const auto head = load<std::uint32_t>(s);
        const auto tail = load<std::uint32_t>(s + size - 4);
        if (special_bytes(_mm_set_epi32(static_cast<int>(tail), static_cast<int>(head),
                                        static_cast<int>(tail), static_cast<int>(head))) != 0)
            return false;
        store(p, head);
        store(p + size - 4, tail);
    } else {
        const unsigned char first = s[0], middle = s[size / 2], last = s[size - 1];
        if (special_bytes(_mm_setr_epi8(static_cast<char>(first), static_cast<char>(middle),
                                        static_cast<char>(last), 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                        0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20)) != 0)
            return false;
        p[0] = static_cast<char>(first);
        p[size / 2] = static_cast<char>(middle);
        p[size - 1] = static_cast<char>(last);
    }
    return true;
}
#endif

char* write_any_string(Line_output& out, char* p, const char* text, std::size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    p = out.reserve(p, 6 * std::min(size, string_chunk) + 24);
    *p++ = '"';
    while (i < size) {
        if (i != 0) p = out.reserve(p, 6 * std::min(size - i, string_chunk) + 24);
        const std::size_t chunk_end = i + std::min(size - i, string_chunk);
        while (i < chunk_end) {
#ifdef __SSE2__
            // 16 bytes at a time up to the first that needs attention; fewer
            // at the end go through a copy, so nothing past the text is read.
            // A signed compare below 0x20 also catches every byte of 0x80 and
            // above.
            __m128i bytes;
            std::size_t count = chunk_end - i;
            if (count >= 16) {
                count = 16;
                bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            } else {
                unsigned char rest[16] = {};
                std::memcpy(rest, s + i, count);
                bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rest));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
            const unsigned mask = special_bytes(bytes) | 1u << count;
            const auto plain = static_cast<unsigned>(__builtin_ctz(mask));
            i += plain;
            p += plain;
            if (plain == count) continue;
#endif
            const unsigned char c = s[i];
            switch (byte_classes.kind[c]) {
                case 0:
                    *p++ = static_cast<char>(c);
                    ++i;
                    break;
                case 1:
                    p = write_escape(p, c);
                    ++i;
                    break;
                default: {
                    std::size_t bad = 0;
                    const std::size_t length = utf8::sequence(s + i, size - i, bad);
                    if (length != 0) {
                        std::memcpy(p, s + i, length);
                        p += length;
                        i += length;
                    } else {
                        std::memcpy(p, "\xEF\xBF\xBD", 3);
                        p += 3;
                        i += bad;
                    }
                    break;
                }
            }
        }
    }
    *p++ = '"';
    return p;
}

// Most keys and many values are short and plain: they take a few loads and
// stores inline, without a call.
[[gnu::always_inline]] inline char* write_string(Line_output& out, char* p, const char* text,
                                                 std::size_t size) {
#ifdef __SSE2__
    if (size - 1 < 16) {
        p = out.reserve(p, 18);
        if (write_short_plain(p + 1, reinterpret_cast<const unsigned char*>(text), size)) {
            p[0] = '"';
            p[size + 1] = '"';
            return p + size + 2;
        }
    }
#endif
    return write_any_string(out, p, text, size);
}

char* write_digits(char* p, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

// The text of a double with at most six decimals in the positional range,
// from one exact check instead of the general algorithm; null, and nothing
// written, for any other. Below 2^50 the value's rounding interval scaled by
// 10^6 is narrower than 1/4: the product is within 1/4 of the one integer
// that can read back to the value, and that integer, trailing zeros dropped,
// holds the shortest round-trip digits.
char* write_few_decimals(char* p, double value) {
    constexpr std::uint64_t scale = 1000000;
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < 0x1p50 / scale)) return nullptr;
    const auto scaled = static_cast<std::uint64_t>(magnitude * scale + 0.5);
    // Exact: both operands are, and the quotient is rounded as reading
    // the decimal is.
    if (static_cast<double>(scaled) / scale != magnitude) return nullptr;
    if (std::signbit(value)) *p++ = '-';
    p = write_decimal(p, scaled / scale);
    *p++ = '.';
    std::uint64_t fraction = scaled % scale;
    if (fraction == 0) {
        *p++ = '0';
        return p;
    }
    int width = 6;
    for (; fraction % 10 == 0; --width) fraction /= 10;
    return write_digits(p, fraction, width);
}

// Python's repr() layout of the shortest round-trip digits: positional for
// decimal exponents from -4 to 15, else d.ddde+XX; a '.' or an exponent always.
template <class Float>
char* write_float(char* p, Float value) {
    if constexpr (std::is_same<Float, double>::value) {
        if (char* end = write_few_decimals(p, value)) return end;
    }
    // Below 2^digits every whole number is exact, so in the positional range
    // the shortest fixed text is made of the shortest round-trip digits.
    const Float magnitude = std::fabs(value);
    if (magnitude >= Float(1e-4) &&
        magnitude < Float(std::uint64_t{1} << std::numeric_limits<Float>::digits)) {
        char* end = std::to_chars(p, p + 32, value, std::chars_format::fixed).ptr;
        if (std::memchr(p, '.', static_cast<std::size_t>(end - p)) == nullptr) {
            end[0] = '.';
            end[1] = '0';
            end += 2;
        }
        return end;
    }
    if (!std::isfinite(value)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    char text[48];
    const char* end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    const char* q = text;
    if (*q == '-') {
        *p++ = '-';
        ++q;
    }
    char digits[24];
    int count = 0;
    for (; *q != 'e'; ++q)
        if (*q != '.') digits[count++] = *q;
    ++q;
    const bool negative_exponent = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    int exponent = 0;
    std::from_chars(q, end, exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent < -4 || exponent >= 16) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(count - 1));
            p += count - 1;
        }
        *p++ = 'e';
        *p++ = negative_exponent ? '-' : '+';
        const int magnitude = negative_exponent ? -exponent : exponent;
        if (magnitude < 10) *p++ = '0';
        return std::to_chars(p, p + 4, magnitude).ptr;
    }
    if (exponent >= 0) {
        for (int k = 0; k <= exponent; ++k) *p++ = k < count ? digits[k] : '0';
        *p++ = '.';
        if (count > exponent + 1) {
            std::memcpy(p, digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
            p += count - exponent - 1;
        } else {
            *p++ = '0';
        }
        return p;
    }
    *p++ = '0';
    *p++ = '.';
    for (int k = -1; k > exponent; --k) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(count));
    return p + count;
}

char* write_bin(Line_output& out, char* p, const unsigned char* data, std::uint32_t size) {
    p = out.reserve(p, 9 + base64::encoded_size(size));
    std::memcpy(p, "\"base64:", 8);
    p = base64::encode(data, size, p + 8);
    *p++ = '"';
    return p;
}

constexpr std::size_t timestamp_size = 32;  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"

// The RFC 3339 UTC text of a timestamp extension, or null when `ext` is not
// one that JSON Lines shows as a date (timestamp::decode).
char* write_timestamp(char* p, const unsigned char* data, std::uint32_t size) {
    timestamp::Civil time;
    if (!timestamp::decode(data, size, time)) return nullptr;
    *p++ = '"';
    p = write_digits(p, static_cast<std::uint64_t>(time.year), 4);
    *p++ = '-';
    p = write_digits(p, time.month, 2);
    *p++ = '-';
    p = write_digits(p, time.day, 2);
    *p++ = 'T';
    p = write_digits(p, time.hour, 2);
    *p++ = ':';
    p = write_digits(p, time.minute, 2);
    *p++ = ':';
    p = write_digits(p, time.second, 2);
    std::uint32_t nanoseconds = time.nanoseconds;
    if (nanoseconds != 0) {
        int width = 9;
        while (nanoseconds % 10 == 0) {
            nanoseconds /= 10;
            --width;
        }
        *p++ = '.';
        p = write_digits(p, nanoseconds, width);
    }
    *p++ = 'Z';
    *p++ = '"';
    return p;
}

char* write_ext(Line_output& out, char* p, std::int8_t type, const unsigned char* data,
                std::uint32_t size) {
    if (type == -1) {
        p = out.reserve(p, timestamp_size);
        if (char* end = write_timestamp(p, data, size)) return end;
    }
    p = out.reserve(p, 20 + base64::encoded_size(size));
    std::memcpy(p, "\"ext:", 5);
    p = std::to_chars(p + 5, p + 10, static_cast<int>(type)).ptr;
    std::memcpy(p, ":base64:", 8);
    p = base64::encode(data, size, p + 8);
    *p++ = '"';
    return p;
}

// A map entry whose key is not a str goes through a second phase: its key's
// JSON text is written, then quoted once it is complete.
enum Phase : std::uint8_t { element, key, key_written };

System::Msgpack::exception key_nesting_error() {
    return System::Msgpack::exception("Msgpack::Jsonl_writer::append()", "Input error",
                                      "Map keys that are not strings nest more than " +
                                          std::to_string(Jsonl_writer::max_key_nesting) +
                                          " deep in one another");
}

bool opens(const msgpack_object& object) {
    return (object.type == MSGPACK_OBJECT_ARRAY && object.via.array.size != 0) ||
           (object.type == MSGPACK_OBJECT_MAP && object.via.map.size != 0);
}

// Writes a scalar, str, bin or ext item whole, or a container's opening
// bracket, with its closing one when it is empty. Inline in the walk over
// bytes, where nearly every item takes it.
[[gnu::always_inline]] inline char* put(Line_output& out, char* p, const payload::Item& item) {
    using payload::Type;
    switch (item.type) {
        case Type::nil:
            p = out.reserve(p, 4);
            std::memcpy(p, "null", 4);
            return p + 4;
        case Type::boolean:
            p = out.reserve(p, 5);
            if (item.boolean) {
                std::memcpy(p, "true", 4);
                return p + 4;
            }
            std::memcpy(p, "false", 5);
            return p + 5;
        case Type::positive:
            p = out.reserve(p, 20);
            return write_decimal(p, item.positive);
        case Type::negative:
            // The magnitude as unsigned, so INT64_MIN has its digits too.
            p = out.reserve(p, 21);
            *p++ = '-';
            return write_decimal(p, 0 - static_cast<std::uint64_t>(item.negative));
        case Type::float32:
            p = out.reserve(p, 32);
            return write_float(p, item.float32);
        case Type::float64:
            p = out.reserve(p, 32);
            return write_float(p, item.float64);
        case Type::str:
            return write_string(out, p, reinterpret_cast<const char*>(item.data), item.size);
        case Type::bin:
            return write_bin(out, p, item.data, item.size);
        case Type::ext:
            return write_ext(out, p, item.ext_type, item.data, item.size);
        case Type::array:
            p = out.reserve(p, 2);
            *p++ = '[';
            if (item.size == 0) *p++ = ']';
            return p;
        case Type::map:
            p = out.reserve(p, 2);
            *p++ = '{';
            if (item.size == 0) *p++ = '}';
            return p;
    }
    return p;
}

// An unpacked object as the item its bytes hold, so that both walks write
// through one put().
payload::Item item_of(const msgpack_object& object) {
    using payload::Type;
    payload::Item item{};
    switch (object.type) {
        case MSGPACK_OBJECT_NIL:
            item.type = Type::nil;
            break;
        case MSGPACK_OBJECT_BOOLEAN:
            item.type = Type::boolean;
            item.boolean = object.via.boolean;
            break;
        case MSGPACK_OBJECT_POSITIVE_INTEGER:
            item.type = Type::positive;
            item.positive = object.via.u64;
            break;
        case MSGPACK_OBJECT_NEGATIVE_INTEGER:
            item.type = Type::negative;
            item.negative = object.via.i64;
            break;
        case MSGPACK_OBJECT_FLOAT32:
            item.type = Type::float32;
            item.float32 = static_cast<float>(object.via.f64);
            break;
        case MSGPACK_OBJECT_FLOAT64:
            item.type = Type::float64;
            item.float64 = object.via.f64;
            break;
        case MSGPACK_OBJECT_STR:
            item.type = Type::str;
            item.size = object.via.str.size;
            item.data = reinterpret_cast<const unsigned char*>(object.via.str.ptr);
            break;
        case MSGPACK_OBJECT_BIN:
            item.type = Type::bin;
            item.size = object.via.bin.size;
            item.data = reinterpret_cast<const unsigned char*>(object.via.bin.ptr);
            break;
        case MSGPACK_OBJECT_EXT:
            item.type = Type::ext;
            item.ext_type = object.via.ext.type;
            item.size = object.via.ext.size;
            item.data = reinterpret_cast<const unsigned char*>(object.via.ext.ptr);
            break;
        case MSGPACK_OBJECT_ARRAY:
            item.type = Type::array;
            item.size = object.via.array.size;
            break;
        case MSGPACK_OBJECT_MAP:
            item.type = Type::map;
            item.size = object.via.map.size;
            break;
    }
    return item;
}

char* put(Line_output& out, char* p, const msgpack_object& object) {
    return put(out, p, item_of(object));
}

}  // namespace

void append_json_string(const char* text, std::size_t size, std::string& line) {
    Line_output out(line);
    out.finish(write_string(out, out.start(), text, size));
}

void Jsonl_writer::open(const msgpack_object& object) {
    stack.push_back(Frame{&object, 0, object.type == MSGPACK_OBJECT_MAP ? key : element, 0});
}

void Jsonl_writer::append(const msgpack_object& root, std::string& line) {
    Line_output out(line);
    stack.clear();
    keys_open = 0;
    char* p = put(out, out.start(), root);
    if (opens(root)) open(root);
    while (!stack.empty()) {
        // open() may grow the stack, so the frame is not used after it.
        Frame& frame = stack.back();
        const msgpack_object& container = *frame.container;
        p = out.reserve(p, 1);
        if (frame.phase == element) {
            if (frame.index == container.via.array.size) {
                *p++ = ']';
                stack.pop_back();
                continue;
            }
            if (frame.index != 0) *p++ = ',';
            const msgpack_object& value = container.via.array.ptr[frame.index++];
            p = put(out, p, value);
            if (opens(value)) open(value);
            continue;
        }
        if (frame.index == container.via.map.size) {
            *p++ = '}';
            stack.pop_back();
            continue;
        }
        const msgpack_object_kv& entry = container.via.map.ptr[frame.index];
        if (frame.phase == key_written) {
            key_text.assign(out.at(frame.key_start), p);
            p = write_string(out, out.at(frame.key_start), key_text.data(), key_text.size());
            --keys_open;
        } else {
            if (frame.index != 0) *p++ = ',';
            if (entry.key.type != MSGPACK_OBJECT_STR) {
                // Each enclosing key quotes the text again, doubling its
                // quotes and backslashes.
                if (keys_open == max_key_nesting) throw key_nesting_error();
                ++keys_open;
                frame.phase = key_written;
                frame.key_start = out.offset(p);
                p = put(out, p, entry.key);
                if (opens(entry.key)) open(entry.key);
                continue;
            }
            p = write_string(out, p, entry.key.via.str.ptr, entry.key.via.str.size);
        }
        p = out.reserve(p, 1);
        *p++ = ':';
        frame.phase = key;
        ++frame.index;
        p = put(out, p, entry.val);
        if (opens(entry.val)) open(entry.val);
    }
    out.finish(p);
}

std::size_t Jsonl_writer::append(const unsigned char* data, std::size_t length, std::string& line) {
    using payload::Item_walk;
    using payload::Type;
    struct Key {
        bool quoting;  // the key under way is no str: its text is quoted once complete
        std::size_t start;
    };
    Key keys_at[max_open_containers];  // by the depth of their map
    unsigned keys = 0;                 // maps quoting their key
    Item_walk walk;
    Line_output out(line);
    char* p = out.start();
    const unsigned char* at = data;
    const unsigned char* const stop = data + length;
    for (;;) {
        payload::Item item;
        const unsigned char* const next = payload::read_item(at, stop, item);
        if (next == nullptr) throw System::Msgpack::exception("Cannot unpack");
        if (item.type != Type::str && walk.at_key()) {
            // Each enclosing key quotes the text again, doubling its quotes
            // and backslashes. Refused in the unpacker's order: a payload that
            // does not unpack fails as such, then one with bytes after its
            // value returns the bytes its value took.
            if (keys == max_key_nesting) {
                const unsigned char* end = walk.finish(item, next, stop);
                if (end == nullptr) throw System::Msgpack::exception("Cannot unpack");
                const auto used = static_cast<std::size_t>(end - data);
                if (used != length) return used;
                throw key_nesting_error();
            }
            ++keys;
            keys_at[walk.get_open() - 1] = Key{true, out.offset(p)};
        }
        at = next;
        p = put(out, p, item);
        if (item.type == Type::array || item.type == Type::map) {
            const Item_walk::Enter entered = walk.enter(item);
            if (entered == Item_walk::Enter::refused)
                throw System::Msgpack::exception("Cannot unpack");
            if (entered == Item_walk::Enter::opened) {
                if (item.type == Type::map) keys_at[walk.get_open() - 1].quoting = false;
                continue;
            }
        }
        // An item is complete: it counts in its container, which may end.
        p = out.reserve(p, max_open_containers + 1);
        for (;;) {
            const Item_walk::End ended = walk.end_item();
            if (ended == Item_walk::End::closed) {
                *p++ = walk.closed_map() ? '}' : ']';
                continue;
            }
            if (ended == Item_walk::End::entry) {
                *p++ = ',';
                break;
            }
            if (ended == Item_walk::End::key) {
                Key& key = keys_at[walk.get_open() - 1];
                if (key.quoting) {
                    key_text.assign(out.at(key.start), p);
                    p = write_string(out, out.at(key.start), key_text.data(), key_text.size());
                    p = out.reserve(p, max_open_containers + 1);
                    key.quoting = false;
                    --keys;
                }
                *p++ = ':';
                break;
            }
            // A value that leaves bytes over is not rendered.
            const auto used = static_cast<std::size_t>(at - data);
            if (used == length) out.finish(p);
            return used;
        }
    }
}

}  // namespace Msgpack
