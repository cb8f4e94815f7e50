#include "msgpack/jsonl_reader.h"

// RapidJSON's string scanning 16 bytes at a time; SSE2 is part of x86-64.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>
#include <simdjson.h>
#include <sys/resource.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base64.h"
#include "msgpack/exception.h"
#include "timestamp.h"
#include "utf8.h"

namespace Msgpack {

static_assert(Jsonl_reader::padding >= simdjson::SIMDJSON_PADDING, "simdjson reads past the text");

namespace {

namespace ondemand = simdjson::ondemand;

// MessagePack bytes of one value, in a buffer kept from value to value that
// grows without being filled first. The formats are the smallest that hold
// a value, as msgpack-c's packer chooses them.
class Packer {
public:
    void clear() noexcept { used = 0; }
    std::size_t size() const noexcept { return used; }
    const char* data() const noexcept { return bytes.get(); }

    void nil() { byte(0xC0); }
    void boolean(bool value) { byte(value ? 0xC3 : 0xC2); }

    void unsigned_integer(std::uint64_t value) {
        if (value < 0x80)
            byte(static_cast<unsigned char>(value));
        else if (value <= UINT8_MAX)
            head(0xCC, static_cast<std::uint8_t>(value));
        else if (value <= UINT16_MAX)
            head(0xCD, static_cast<std::uint16_t>(value));
        else if (value <= UINT32_MAX)
            head(0xCE, static_cast<std::uint32_t>(value));
        else
            head(0xCF, value);
    }
    void negative_integer(std::int64_t value) {
        if (value >= -32)
            byte(static_cast<unsigned char>(value));
        else if (value >= INT8_MIN)
            head(0xD0, static_cast<std::uint8_t>(value));
        else if (value >= INT16_MIN)
            head(0xD1, static_cast<std::uint16_t>(value));
        else if (value >= INT32_MIN)
            head(0xD2, static_cast<std::uint32_t>(value));
        else
            head(0xD3, static_cast<std::uint64_t>(value));
    }
    void float64(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        head(0xCB, bits);
    }

    // Lengths beyond 32 bits are cut to them, as msgpack-c does.
    void str_header(std::size_t size) {
        if (size < 32)
            byte(static_cast<unsigned char>(0xA0 | size));
        else if (size <= UINT8_MAX)
            head(0xD9, static_cast<std::uint8_t>(size));
        else if (size <= UINT16_MAX)
            head(0xDA, static_cast<std::uint16_t>(size));
        else
            head(0xDB, static_cast<std::uint32_t>(size));
    }
    void bin_header(std::size_t size) {
        if (size <= UINT8_MAX)
            head(0xC4, static_cast<std::uint8_t>(size));
        else if (size <= UINT16_MAX)
            head(0xC5, static_cast<std::uint16_t>(size));
        else
            head(0xC6, static_cast<std::uint32_t>(size));
    }
    void ext_header(std::size_t size, std::int8_t type) {
        switch (size) {
            case 1:
                byte(0xD4);
                break;
            case 2:
                byte(0xD5);
                break;
            case 4:
                byte(0xD6);
                break;
            case 8:
                byte(0xD7);
                break;
            case 16:
                byte(0xD8);
                break;
            default:
                if (size <= UINT8_MAX)
                    head(0xC7, static_cast<std::uint8_t>(size));
                else if (size <= UINT16_MAX)
                    head(0xC8, static_cast<std::uint16_t>(size));
                else
                    head(0xC9, static_cast<std::uint32_t>(size));
        }
        byte(static_cast<unsigned char>(type));
    }
    void bytes_of(const char* data, std::size_t size) {
        std::memcpy(room(size), data, size);
        used += size;
    }
    void str(const char* data, std::size_t size) {
        str_header(size);
        bytes_of(data, size);
    }

    // Room for `size` more bytes, which advance() then takes.
    char* room(std::size_t size) {
        if (capacity - used < size) grow(size);
        return bytes.get() + used;
    }
    void advance(std::size_t size) noexcept { used += size; }

    // A container's header is known at its end: one byte is kept for it
    // now, widened then when the count needs more.
    std::size_t open() {
        byte(0);
        return used - 1;
    }
    void close(std::size_t at, bool map, std::size_t count) {
        if (count < 16) {
            bytes[at] = static_cast<char>((map ? 0x80 : 0x90) | count);
            return;
        }
        const std::size_t extra = count <= UINT16_MAX ? 2 : 4;
        room(extra);
        char* const from = bytes.get() + at + 1;
        std::memmove(from + extra, from, used - at - 1);
        used += extra;
        const std::size_t end = used;
        used = at;
        if (extra == 2)
            head(map ? 0xDE : 0xDC, static_cast<std::uint16_t>(count));
        else
            head(map ? 0xDF : 0xDD, static_cast<std::uint32_t>(count));
        used = end;
    }

private:
    void byte(unsigned char value) {
        *room(1) = static_cast<char>(value);
        ++used;
    }
    // A format byte and its big-endian value.
    template <class Word>
    void head(unsigned char format, Word value) {
        char* to = room(1 + sizeof value);
        to[0] = static_cast<char>(format);
        for (std::size_t i = 0; i < sizeof value; ++i)
            to[1 + i] = static_cast<char>(value >> (8 * (sizeof value - 1 - i)) & 0xFF);
        used += 1 + sizeof value;
    }
    void grow(std::size_t size) {
        const std::size_t wanted = std::max(2 * capacity, used + size + 256);
        std::unique_ptr<char[]> larger(new char[wanted]);
        if (used > 0) std::memcpy(larger.get(), bytes.get(), used);
        bytes = std::move(larger);
        capacity = wanted;
    }

    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
};

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// An ext type as the writer prints it: a decimal from -128 to 127, no sign
// on 0, no leading zeros.
bool parse_ext_type(const char* text, std::size_t size, std::int8_t& type) {
    const bool negative = size > 0 && text[0] == '-';
    const char* digits = text + (negative ? 1 : 0);
    const std::size_t count = size - (negative ? 1 : 0);
    if (count == 0 || count > 3 || (digits[0] == '0' && (count > 1 || negative))) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return false;
        value = value * 10 + (digits[i] - '0');
    }
    if (negative) value = -value;
    if (value < -128 || value > 127) return false;
    type = static_cast<std::int8_t>(value);
    return true;
}

// True when canonical base64 `text` holds an ext -1 that JSON Lines shows
// as a date.
bool is_timestamp(const char* text, std::size_t size) {
    constexpr std::size_t most = 12;  // the largest timestamp
    if (size > base64::encoded_size(most)) return false;
    unsigned char bytes[most];
    timestamp::Civil time;
    return timestamp::decode(bytes, base64::decode(text, size, bytes), time);
}

// The byte count of canonical base64 `text`.
std::size_t decoded_size(const char* text, std::size_t size) {
    std::size_t padding = 0;
    if (size > 0 && text[size - 1] == '=') ++padding;
    if (size > 1 && text[size - 2] == '=') ++padding;
    return size / 4 * 3 - padding;
}

void pack_base64(Packer& packer, const char* text, std::size_t size) {
    char* to = packer.room(size / 4 * 3);
    packer.advance(base64::decode(text, size, reinterpret_cast<unsigned char*>(to)));
}

// A JSON string's decoded text: str, or bin and ext in the writer's forms.
void pack_string(Packer& packer, const char* string, std::size_t length) {
    constexpr std::size_t bin_prefix = 7;  // "base64:"
    if (length >= bin_prefix && std::memcmp(string, "base64:", bin_prefix) == 0 &&
        base64::is_canonical(string + bin_prefix, length - bin_prefix)) {
        const char* data = string + bin_prefix;
        const std::size_t encoded = length - bin_prefix;
        packer.bin_header(decoded_size(data, encoded));
        pack_base64(packer, data, encoded);
        return;
    }
    if (length > 4 && std::memcmp(string, "ext:", 4) == 0) {
        const char* type_text = string + 4;
        const char* end = string + length;
        const char* colon = std::find(type_text, end, ':');
        std::int8_t type = 0;
        constexpr std::size_t data_prefix = 8;  // ":base64:"
        if (static_cast<std::size_t>(end - colon) >= data_prefix &&
            std::memcmp(colon, ":base64:", data_prefix) == 0 &&
            parse_ext_type(type_text, static_cast<std::size_t>(colon - type_text), type) &&
            base64::is_canonical(colon + data_prefix,
                                 static_cast<std::size_t>(end - colon) - data_prefix)) {
            const char* data = colon + data_prefix;
            const auto encoded = static_cast<std::size_t>(end - data);
            // The writer shows such a value as its date, never in this
            // form: the text is a string that reads like one.
            if (type != -1 || !is_timestamp(data, encoded)) {
                packer.ext_header(decoded_size(data, encoded), type);
                pack_base64(packer, data, encoded);
                return;
            }
        }
    }
    packer.str(string, length);
}

// Where a string's text ends at its closing quote, or where its first
// escape or control character is. The quote lies within the text (the
// structural index has paired it), and the bytes up to 15 past it are
// readable (the padding).
const char* quote_or_escape(const char* at) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    for (;; at += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i below = _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control);
        const int found = _mm_movemask_epi8(_mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), below));
        if (found != 0) return at + __builtin_ctz(static_cast<unsigned>(found));
    }
#else
    while (*at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20) ++at;
    return at;
#endif
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at `at`, or -1.
long escape_code(const char* at) {
    long code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit(at[i]);
        if (digit < 0) return -1;
        code = code << 4 | digit;
    }
    return code;
}

// The quick reading: simdjson's structural index and on-demand walk, with
// strings and numbers read here. It takes only what the exact reader packs
// the same; anything else (every refusal among it) it leaves to that
// reader, which then reads the text from its start.
class Quick_reader {
public:
    explicit Quick_reader(Packer& packer) : packer(packer) {}

    // Lines beyond this size go to the exact reader alone: the index takes
    // several bytes of memory per byte of text.
    static constexpr std::size_t most = std::size_t{1} << 18;

    // The lines the next calls bring, indexed in one pass (see
    // Jsonl_reader::read_ahead()); none for a null `lines`.
    void read_ahead(const char* lines, std::size_t size) {
        // Ends the last block's stream: its indexing thread stops reading.
        stream = ondemand::document_stream();
        if (lines != nullptr && !threads_checked) {
            stream_parser.threaded = can_start_threads();
            threads_checked = true;
        }
        streaming =
            lines != nullptr && size > 0 &&
            stream_parser.iterate_many(lines, size, batch_size).get(stream) == simdjson::SUCCESS;
        if (!streaming) return;
        block = lines;
        block_end = lines + size;
        next_line = lines;
        current = stream.begin();
    }

    bool pack(const char* text, std::size_t size) {
        if (size == 0 || size > most) return false;
        if (streaming) {
            if (text == next_line && from_stream(text, size)) return true;
            packer.clear();
            read_ahead(nullptr, 0);
        }
        ondemand::document document;
        if (parser.iterate(text, size, size + Jsonl_reader::padding).get(document) !=
            simdjson::SUCCESS)
            return false;
        std::string_view token;
        if (document.raw_json_token().get(token) != simdjson::SUCCESS || token.empty())
            return false;
        if (token[0] == '[' || token[0] == '{') return root(document) && at_end(document);
        // A scalar's token runs to the next one: to the end when alone.
        return token.data() + token.size() == text + size && scalar(token);
    }

private:
    // Documents of a block: the stream's next one must be the line's value,
    // alone on it, or the line is read again alone.
    bool from_stream(const char* text, std::size_t size) {
        const char* const newline = text + size;
        if (!(current != stream.end()) || current.error() != simdjson::SUCCESS) return false;
        const char* const start = block + current.current_index();
        if (start < text || start >= newline) return false;
        ondemand::document_reference document;
        if ((*current).get(document) != simdjson::SUCCESS) return false;
        std::string_view token;
        if (document.raw_json_token().get(token) != simdjson::SUCCESS || token.empty())
            return false;
        if (!(token[0] == '[' || token[0] == '{' ? root(document) : scalar(token))) return false;
        ++current;
        const char* next = block_end;
        if (current != stream.end()) {
            if (current.error() != simdjson::SUCCESS) return false;
            next = block + current.current_index();
        }
        // Only blanks lie between one document and the next: the value's
        // last byte is the last one before them, and must precede the '\n'.
        if (next <= newline) return false;
        const char* last = next - 1;
        while (last > start && is_json_space(*last)) --last;
        if (last >= newline) return false;
        next_line = newline + 1;
        return true;
    }

    // The stream's indexing thread is started where no exception can leave:
    // only where starting one cannot fail for want of address space, and
    // did not fail just now for any other reason.
    static bool can_start_threads() {
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
        try {
            std::thread([] {}).join();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    template <class Document>
    bool root(Document& document) {
        std::string_view token;
        if (document.raw_json_token().get(token) != simdjson::SUCCESS) return false;
        if (token[0] == '[') {
            ondemand::array array;
            return document.get_array().get(array) == simdjson::SUCCESS && pack(array, 1);
        }
        ondemand::object object;
        return document.get_object().get(object) == simdjson::SUCCESS && pack(object, 1);
    }

    // Whether the whole text is read.
    static bool at_end(ondemand::document& document) {
        return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
    }

    bool pack(ondemand::value& value, unsigned depth) {
        const std::string_view token = value.raw_json_token();
        if (token.empty()) return false;
        if (token[0] == '[') {
            ondemand::array array;
            return value.get_array().get(array) == simdjson::SUCCESS && pack(array, depth + 1);
        }
        if (token[0] == '{') {
            ondemand::object object;
            return value.get_object().get(object) == simdjson::SUCCESS && pack(object, depth + 1);
        }
        // A string left unread would be skipped as if a key, with any ':'
        // after it; read, what follows it must separate values.
        ondemand::raw_json_string string;
        if (token[0] == '"' && value.get_raw_json_string().get(string) != simdjson::SUCCESS)
            return false;
        return scalar(token);
    }

    bool pack(ondemand::array& array, unsigned depth) {
        if (depth > Jsonl_reader::max_depth) return false;
        const std::size_t at = packer.open();
        std::size_t count = 0;
        for (auto element : array) {
            ondemand::value value;
            if (element.get(value) != simdjson::SUCCESS || !pack(value, depth)) return false;
            ++count;
        }
        packer.close(at, false, count);
        return true;
    }

    bool pack(ondemand::object& object, unsigned depth) {
        if (depth > Jsonl_reader::max_depth) return false;
        const std::size_t at = packer.open();
        std::size_t count = 0;
        for (auto member : object) {
            ondemand::field field;
            if (std::move(member).get(field) != simdjson::SUCCESS) return false;
            const char* key = field.key().raw();
            const char* end = quote_or_escape(key);
            if (*end == '"')
                packer.str(key, static_cast<std::size_t>(end - key));
            else if (*end != '\\' || !escaped(key, false))
                return false;
            if (!pack(field.value(), depth)) return false;
            ++count;
        }
        packer.close(at, true, count);
        return true;
    }

    // `token` runs from the value to the next token.
    bool scalar(std::string_view token) {
        const char* at = token.data();
        const char* const end = at + token.size();
        const char* after = nullptr;
        switch (*at) {
            case '"': {
                const char* text = at + 1;
                const char* close = quote_or_escape(text);
                if (*close != '"') return *close == '\\' && escaped(text, true);
                pack_string(packer, text, static_cast<std::size_t>(close - text));
                after = close + 1;
                break;
            }
            case 't':
                if (!literal(at, end, "true", after)) return false;
                packer.boolean(true);
                break;
            case 'f':
                if (!literal(at, end, "false", after)) return false;
                packer.boolean(false);
                break;
            case 'n':
                if (!literal(at, end, "null", after)) return false;
                packer.nil();
                break;
            default:
                after = number(at, end);
                if (after == nullptr) return false;
        }
        return std::all_of(after, end, is_json_space);
    }

    static bool literal(const char* at, const char* end, const char* word, const char*& after) {
        const std::size_t size = std::strlen(word);
        if (static_cast<std::size_t>(end - at) < size || std::memcmp(at, word, size) != 0)
            return false;
        after = at + size;
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Adds the digits from `p` on to `mantissa` (modulo 2^64), eight at a
    // time while they come that many; returns their end.
    static const char* digits_of(const char* p, const char* end, std::uint64_t& mantissa) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // Each byte from 0x30 to 0x39: high nibble 3, and still 3 after adding 6.
            if (((word & 0xF0 * ones) | ((word + 0x06 * ones) & 0xF0 * ones) >> 4) != 0x33 * ones)
                break;
            word -= 0x30 * ones;
            word = word * 10 + (word >> 8);  // pairs of digits in bytes 0, 2, 4, 6
            constexpr std::uint64_t pairs = 0x000000FF000000FFu;
            word = ((word & pairs) * (100 + (std::uint64_t{1000000} << 32)) +
                    (word >> 16 & pairs) * (1 + (std::uint64_t{10000} << 32))) >>
                   32;
            mantissa = mantissa * 100000000 + word;
            p += 8;
        }
        for (; p < end && is_digit(*p); ++p) mantissa = mantissa * 10 + unsigned(*p - '0');
        return p;
    }

    // Packs the number at `at` and returns its end; null where the exact
    // reader might read it otherwise: out of range, or near where RapidJSON
    // refuses digits or exponents (an integer part of about 309 digits, a
    // positive exponent above 308 less the fraction's digits).
    const char* number(const char* at, const char* end) {
        const char* p = at;
        const bool negative = *p == '-';
        if (negative) ++p;
        const char* const digits = p;
        // The digits as one integer while they fit (at most 19 of them).
        std::uint64_t mantissa = 0;
        if (p < end && *p == '0')
            ++p;
        else
            p = digits_of(p, end, mantissa);
        const std::ptrdiff_t whole = p - digits;
        if (whole == 0 || whole > 300) return nullptr;
        std::ptrdiff_t count = whole;
        int scale = 0;  // the power of ten that the mantissa is multiplied by
        bool integer = true;
        if (p < end && *p == '.') {
            integer = false;
            const char* fraction = ++p;
            p = digits_of(p, end, mantissa);
            if (p == fraction) return nullptr;
            count += p - fraction;
            scale = -static_cast<int>(std::min<std::ptrdiff_t>(p - fraction, 1000000));
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            integer = false;
            ++p;
            const bool below = p < end && *p == '-';
            if (p < end && (*p == '+' || *p == '-')) ++p;
            const char* exponent = p;
            int value = 0;
            while (p < end && is_digit(*p) && p - exponent < 4) value = value * 10 + (*p++ - '0');
            if (p == exponent || (p < end && is_digit(*p)) || (!below && value > 308))
                return nullptr;
            scale += below ? -value : value;
        }
        if (integer) {
            if (whole > 19 &&
                (std::from_chars(digits, p, mantissa).ec != std::errc() || whole > 20))
                return nullptr;
            if (negative && mantissa > std::uint64_t{1} << 63) return nullptr;
            if (!negative || mantissa == 0)
                packer.unsigned_integer(mantissa);
            else
                packer.negative_integer(static_cast<std::int64_t>(~mantissa + 1));
            return p;
        }
        double value = 0;
        // Both factors exact, their product or quotient is rounded once:
        // the nearest double, as from_chars reads it.
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if (count <= 19 && mantissa <= std::uint64_t{1} << 53 && scale >= -22 && scale <= 22) {
            value = static_cast<double>(mantissa);
            value = scale < 0 ? value / powers[-scale] : value * powers[scale];
            if (negative) value = -value;
        } else if (std::from_chars(at, p, value).ec != std::errc()) {
            return nullptr;
        }
        packer.float64(value);
        return p;
    }

    // A string with escapes at `text`, decoded up to its closing quote; a
    // value when `is_value`, else a key. False for an escape the exact
    // reader refuses, or one it decodes to the same text (\u escapes of
    // surrogates are left to it).
    bool escaped(const char* text, bool is_value) {
        decoded.clear();
        const char* at = text;
        for (;;) {
            const char* stop = quote_or_escape(at);
            decoded.append(at, stop);
            if (*stop == '"') break;
            if (*stop != '\\') return false;
            const char kind = stop[1];
            at = stop + 2;
            switch (kind) {
                case '"':
                case '\\':
                case '/':
                    decoded += kind;
                    break;
                case 'b':
                    decoded += '\b';
                    break;
                case 'f':
                    decoded += '\f';
                    break;
                case 'n':
                    decoded += '\n';
                    break;
                case 'r':
                    decoded += '\r';
                    break;
                case 't':
                    decoded += '\t';
                    break;
                case 'u': {
                    const long code = escape_code(at);
                    if (code < 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
                    at += 4;
                    utf8_of(static_cast<unsigned>(code));
                    break;
                }
                default:
                    return false;
            }
        }
        if (is_value)
            pack_string(packer, decoded.data(), decoded.size());
        else
            packer.str(decoded.data(), decoded.size());
        return true;
    }

    void utf8_of(unsigned code) {
        if (code < 0x80) {
            decoded += static_cast<char>(code);
        } else if (code < 0x800) {
            decoded += static_cast<char>(0xC0 | code >> 6);
            decoded += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            decoded += static_cast<char>(0xE0 | code >> 12);
            decoded += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            decoded += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Blocks are indexed this many bytes at a time; a longer line is read
    // alone.
    static constexpr std::size_t batch_size = most;

    Packer& packer;
    ondemand::parser parser;
    std::string decoded;
    ondemand::parser stream_parser;
    ondemand::document_stream stream;
    ondemand::document_stream::iterator current;
    bool threads_checked = false;
    bool streaming = false;
    const char* block = nullptr;
    const char* block_end = nullptr;
    const char* next_line = nullptr;  // where the stream's next line begins
};

// Thrown from the parser, where a \u escape of a lone low surrogate begins;
// caught in pack(). RapidJSON itself refuses a lone high one.
struct Lone_surrogate {
    std::size_t offset;
};

// UTF-8 that refuses, as it decodes a \u escape, a low surrogate (DC00 to
// DFFF) that RapidJSON has not paired with a high one before: its bytes
// would not be UTF-8.
struct Checked_utf8 : rapidjson::UTF8<char> {
    template <class OutputStream>
    static void Encode(OutputStream& os, unsigned codepoint) {
        constexpr std::size_t escape_size = 6;  // "\uDC00", just read
        if (codepoint >= 0xDC00 && codepoint <= 0xDFFF)
            throw Lone_surrogate{os.Tell() - escape_size};
        rapidjson::UTF8<char>::Encode(os, codepoint);
    }
};

const char* reason_for(rapidjson::ParseErrorCode code, char at) {
    using namespace rapidjson;
    switch (code) {
        case kParseErrorDocumentEmpty:
            return "no JSON value";
        case kParseErrorValueInvalid:
            return "invalid value";
        case kParseErrorObjectMissName:
            return "expected a string key";
        case kParseErrorObjectMissColon:
            return "expected ':' after a key";
        case kParseErrorObjectMissCommaOrCurlyBracket:
            return "expected ',' or '}'";
        case kParseErrorArrayMissCommaOrSquareBracket:
            return "expected ',' or ']'";
        case kParseErrorStringUnicodeEscapeInvalidHex:
            return "\\u escape without four hex digits";
        case kParseErrorStringUnicodeSurrogateInvalid:
            return "\\u escape of an unpaired surrogate";
        case kParseErrorStringEscapeInvalid:
            return at == '\\' ? "invalid escape" : "unescaped control character in a string";
        case kParseErrorStringMissQuotationMark:
            return "string without its closing quote";
        case kParseErrorNumberTooBig:
            return "number out of range";
        case kParseErrorNumberMissFraction:
            return "number without digits after '.'";
        case kParseErrorNumberMissExponent:
            return "number without digits in its exponent";
        default:
            return "invalid JSON";
    }
}

// The exact reading of every text, with the line's refusal and its column:
// RapidJSON's SAX parser, packing each event as it comes.
struct Exact_reader {
    // Parsing in place decodes strings in the source encoding.
    rapidjson::GenericReader<Checked_utf8, rapidjson::UTF8<char>> parser;
    rapidjson::InsituStringStream* stream = nullptr;
    const char* text = nullptr;
    Packer* packer = nullptr;
    std::vector<std::size_t> open;  // header offsets of the open containers
    // Set by a handler that refuses an event.
    std::size_t error_offset = 0;
    const char* error_reason = nullptr;

    bool refuse(std::size_t offset, const char* reason) {
        error_offset = offset;
        error_reason = reason;
        return false;
    }
    std::size_t offset_of(const char* at) const { return static_cast<std::size_t>(at - text); }

    bool Null() {
        packer->nil();
        return true;
    }
    bool Bool(bool value) {
        packer->boolean(value);
        return true;
    }
    // Every number arrives as its text (kParseNumbersAsStringsFlag), which
    // RapidJSON has checked against JSON's grammar and refused when its
    // digits or exponent go far beyond the double range. An integer packs in
    // the smallest format while it fits 64 bits; a fraction or an exponent
    // makes a float64, read exactly (RapidJSON's own value is not always the
    // nearest double).
    bool RawNumber(const char* number, rapidjson::SizeType length, bool) {
        const char* end = number + length;
        if (std::find_if(number, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) ==
            end)
            return integer(number, end);
        double value = 0;
        if (std::from_chars(number, end, value).ec != std::errc()) {
            // Out of range: too small reads as 0 or a subnormal, as strtod
            // rounds it; too large has no double.
            const std::string copy(number, end);
            errno = 0;
            value = std::strtod(copy.c_str(), nullptr);
            if (errno == ERANGE && std::abs(value) > 1)
                return refuse(offset_of(number), "number out of the double range");
        }
        packer->float64(value);
        return true;
    }
    bool integer(const char* number, const char* end) {
        const bool negative = *number == '-';
        std::uint64_t magnitude = 0;
        if (std::from_chars(number + (negative ? 1 : 0), end, magnitude).ec != std::errc() ||
            (negative && magnitude > std::uint64_t{1} << 63))
            return refuse(offset_of(number), "integer out of the 64-bit range");
        if (!negative || magnitude == 0)
            packer->unsigned_integer(magnitude);
        else
            // Two's complement: -2^63 has no positive counterpart to negate.
            packer->negative_integer(static_cast<std::int64_t>(~magnitude + 1));
        return true;
    }
    // Called only without kParseNumbersAsStringsFlag.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }

    bool String(const char* string, rapidjson::SizeType length, bool) {
        pack_string(*packer, string, length);
        return true;
    }
    bool Key(const char* string, rapidjson::SizeType length, bool) {
        packer->str(string, length);
        return true;
    }

    bool start() {
        static_assert(Jsonl_reader::max_depth == 32, "the refusal's text names the limit");
        if (open.size() == Jsonl_reader::max_depth)
            return refuse(stream->Tell() - 1, "more than 32 nested arrays and objects");
        open.push_back(packer->open());
        return true;
    }
    bool finish(bool map, rapidjson::SizeType count) {
        packer->close(open.back(), map, count);
        open.pop_back();
        return true;
    }
    bool StartObject() { return start(); }
    bool EndObject(rapidjson::SizeType members) { return finish(true, members); }
    bool StartArray() { return start(); }
    bool EndArray(rapidjson::SizeType elements) { return finish(false, elements); }

    // Packs `text` (`size` bytes, a NUL after them) or throws the refusal.
    void pack(char* text_in, std::size_t size, unsigned long long line, Packer& into) {
        const auto fail = [&](std::size_t offset, const char* reason) {
            throw System::Msgpack::exception("Msgpack::Jsonl_reader::pack()", "Input error",
                                             "Line " + std::to_string(line) + ", column " +
                                                 std::to_string(offset + 1) + ": " + reason);
        };
        if (size == 0) fail(0, "empty line");
        const std::size_t invalid =
            utf8::first_invalid(reinterpret_cast<const unsigned char*>(text_in), size);
        if (invalid != size) fail(invalid, "invalid UTF-8");

        rapidjson::InsituStringStream in(text_in);
        stream = &in;
        text = text_in;
        packer = &into;
        open.clear();
        error_reason = nullptr;
        constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                                   rapidjson::kParseNumbersAsStringsFlag;
        rapidjson::ParseResult result;
        try {
            result = parser.Parse<flags>(in, *this);
        } catch (const Lone_surrogate& escape) {
            fail(escape.offset, "\\u escape of an unpaired surrogate");
        }
        if (result.IsError()) {
            if (error_reason != nullptr) fail(error_offset, error_reason);
            const std::size_t offset = result.Offset();
            // A NUL byte reads as the end of the text to the parser.
            if (offset < size && text_in[offset] == '\0') fail(offset, "NUL byte");
            fail(offset, reason_for(result.Code(), offset < size ? text_in[offset] : '\0'));
        }
        std::size_t rest = in.Tell();
        while (rest < size && is_json_space(text_in[rest])) ++rest;
        if (rest != size)
            fail(rest, text_in[rest] == '\0' ? "NUL byte" : "text after the JSON value");
    }
};

}  // namespace

struct Jsonl_reader::State {
    explicit State(bool quick_first) : quick_first(quick_first) {}

    bool quick_first;
    Packer packer;
    Quick_reader quick{packer};
    Exact_reader exact;
};

Jsonl_reader::Jsonl_reader(Reading reading) : state(new State(reading == Reading::quick_first)) {}

Jsonl_reader::~Jsonl_reader() = default;

void Jsonl_reader::pack(std::string& text, unsigned long long line, std::string& out) {
    const std::size_t size = text.size();
    text.reserve(size + padding);
    out.append(pack(&text[0], size, line));
}

std::string_view Jsonl_reader::pack(char* text, std::size_t size, unsigned long long line) {
    State& s = *state;
    s.packer.clear();
    if (!s.quick_first || !s.quick.pack(text, size)) {
        s.quick.read_ahead(nullptr, 0);
        s.packer.clear();
        text[size] = '\0';
        s.exact.pack(text, size, line, s.packer);
    }
    return {s.packer.data(), s.packer.size()};
}

void Jsonl_reader::read_ahead(const char* lines, std::size_t size) {
    if (state->quick_first) state->quick.read_ahead(lines, size);
}

}  // namespace Msgpack
