#include "msgpack/jsonl_reader.h"

#include <msgpack.h>

// RapidJSON's string scanning 16 bytes at a time; SSE2 is part of x86-64.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base64.h"
#include "msgpack/exception.h"
#include "timestamp.h"
#include "utf8.h"

namespace Msgpack {

namespace {

// Where the packer's bytes go: the end of the caller's string, which grows
// in large steps and takes its final size when the value is done.
struct Sink {
    std::string* bytes;
    std::size_t used;

    static int write(void* data, const char* buffer, std::size_t length) {
        Sink& sink = *static_cast<Sink*>(data);
        std::string& bytes = *sink.bytes;
        if (bytes.size() - sink.used < length)
            bytes.resize(std::max(2 * bytes.size(), sink.used + length + 256));
        char* to = &bytes[sink.used];
        // Most pieces are a header or a short string: copied inline with
        // loads and stores that stay inside them.
        if (length >= 8 && length <= 16) {
            copy_word<std::uint64_t>(to, buffer);
            copy_word<std::uint64_t>(to + length - 8, buffer + length - 8);
        } else if (length >= 4 && length < 8) {
            copy_word<std::uint32_t>(to, buffer);
            copy_word<std::uint32_t>(to + length - 4, buffer + length - 4);
        } else if (length > 0 && length < 4) {
            to[0] = buffer[0];
            to[length / 2] = buffer[length / 2];
            to[length - 1] = buffer[length - 1];
        } else {
            std::memcpy(to, buffer, length);
        }
        sink.used += length;
        return 0;
    }

    template <class Word>
    static void copy_word(char* to, const char* from) {
        Word word;
        std::memcpy(&word, from, sizeof word);
        std::memcpy(to, &word, sizeof word);
    }
};

// A container header, written by the packer into 5 bytes of its own.
struct Header {
    char bytes[5];
    std::size_t size;

    static int write(void* data, const char* buffer, std::size_t length) {
        Header& header = *static_cast<Header*>(data);
        std::memcpy(header.bytes + header.size, buffer, length);
        header.size += length;
        return 0;
    }
};

constexpr std::size_t header_room = 5;  // map32 or array32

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

// True when canonical base64 `text` holds an ext -1 that JSON Lines shows
// as a date.
bool is_timestamp(const char* text, std::size_t size) {
    constexpr std::size_t most = 12;  // the largest timestamp
    if (size > base64::encoded_size(most)) return false;
    unsigned char bytes[most];
    timestamp::Civil time;
    return timestamp::decode(bytes, base64::decode(text, size, bytes), time);
}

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

}  // namespace

// RapidJSON's SAX handler: packs each event as it comes, with no tree.
struct Jsonl_reader::State {
    struct Gap {
        std::size_t at;    // offset of a container's 5 reserved header bytes
        std::size_t size;  // bytes of them the header left unused
    };

    // Parsing in place decodes strings in the source encoding.
    rapidjson::GenericReader<Checked_utf8, rapidjson::UTF8<char>> parser;
    rapidjson::InsituStringStream* stream = nullptr;
    const char* text = nullptr;
    Sink sink{nullptr, 0};
    msgpack_packer packer{};
    std::vector<Gap> gaps;
    std::vector<std::size_t> open;  // indexes into gaps
    // Set by a handler that refuses an event.
    std::size_t error_offset = 0;
    const char* error_reason = nullptr;

    State() { msgpack_packer_init(&packer, &sink, Sink::write); }

    bool refuse(std::size_t offset, const char* reason) {
        error_offset = offset;
        error_reason = reason;
        return false;
    }
    std::size_t offset_of(const char* at) const { return static_cast<std::size_t>(at - text); }

    bool Null() { return msgpack_pack_nil(&packer) == 0; }
    bool Bool(bool value) {
        return (value ? msgpack_pack_true(&packer) : msgpack_pack_false(&packer)) == 0;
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
        return msgpack_pack_double(&packer, value) == 0;
    }
    bool integer(const char* number, const char* end) {
        const bool negative = *number == '-';
        std::uint64_t magnitude = 0;
        if (std::from_chars(number + (negative ? 1 : 0), end, magnitude).ec != std::errc() ||
            (negative && magnitude > std::uint64_t{1} << 63))
            return refuse(offset_of(number), "integer out of the 64-bit range");
        if (!negative) return msgpack_pack_uint64(&packer, magnitude) == 0;
        // Two's complement: -2^63 has no positive counterpart to negate.
        return msgpack_pack_int64(&packer, static_cast<std::int64_t>(~magnitude + 1)) == 0;
    }
    // Called only without kParseNumbersAsStringsFlag.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }

    bool String(const char* string, rapidjson::SizeType length, bool) {
        constexpr std::size_t bin_prefix = 7;  // "base64:"
        if (length >= bin_prefix && std::memcmp(string, "base64:", bin_prefix) == 0 &&
            base64::is_canonical(string + bin_prefix, length - bin_prefix)) {
            char* data = const_cast<char*>(string) + bin_prefix;
            const std::size_t size =
                base64::decode(data, length - bin_prefix, reinterpret_cast<unsigned char*>(data));
            return msgpack_pack_bin_with_body(&packer, data, size) == 0;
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
                char* data = const_cast<char*>(colon) + data_prefix;
                const auto encoded = static_cast<std::size_t>(end - data);
                // The writer shows such a value as its date, never in this
                // form: the text is a string that reads like one.
                if (type == -1 && is_timestamp(data, encoded))
                    return msgpack_pack_str_with_body(&packer, string, length) == 0;
                const std::size_t size =
                    base64::decode(data, encoded, reinterpret_cast<unsigned char*>(data));
                return msgpack_pack_ext_with_body(&packer, data, size, type) == 0;
            }
        }
        return msgpack_pack_str_with_body(&packer, string, length) == 0;
    }

    bool Key(const char* string, rapidjson::SizeType length, bool) {
        return msgpack_pack_str_with_body(&packer, string, length) == 0;
    }

    // A container's header is known only at its end: its 5 bytes are
    // reserved now and filled then, the unused ones squeezed out at the end.
    bool start() {
        if (open.size() == max_depth)
            return refuse(stream->Tell() - 1, "more than 32 nested arrays and objects");
        open.push_back(gaps.size());
        gaps.push_back(Gap{sink.used, 0});
        static const char reserved[header_room] = {};
        return Sink::write(&sink, reserved, header_room) == 0;
    }
    bool finish(bool map, rapidjson::SizeType count) {
        Gap& gap = gaps[open.back()];
        open.pop_back();
        Header header{{}, 0};
        msgpack_packer header_packer;
        msgpack_packer_init(&header_packer, &header, Header::write);
        if (map)
            msgpack_pack_map(&header_packer, count);
        else
            msgpack_pack_array(&header_packer, count);
        gap.size = header_room - header.size;
        std::memcpy(&(*sink.bytes)[gap.at + gap.size], header.bytes, header.size);
        return true;
    }
    bool StartObject() { return start(); }
    bool EndObject(rapidjson::SizeType members) { return finish(true, members); }
    bool StartArray() { return start(); }
    bool EndArray(rapidjson::SizeType elements) { return finish(false, elements); }

    // Removes the unused header bytes, moving every byte once.
    void squeeze() {
        if (gaps.empty()) return;
        char* bytes = &(*sink.bytes)[0];
        std::size_t to = gaps.front().at;
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            const std::size_t from = gaps[i].at + gaps[i].size;
            const std::size_t next = i + 1 < gaps.size() ? gaps[i + 1].at : sink.used;
            std::memmove(bytes + to, bytes + from, next - from);
            to += next - from;
        }
        sink.used = to;
    }
};

Jsonl_reader::Jsonl_reader() : state(new State) {}

Jsonl_reader::~Jsonl_reader() = default;

void Jsonl_reader::pack(std::string& text, unsigned long long line, std::string& out) {
    const auto fail = [&](std::size_t offset, const char* reason) {
        throw System::Msgpack::exception("Msgpack::Jsonl_reader::pack()", "Input error",
                                         "Line " + std::to_string(line) + ", column " +
                                             std::to_string(offset + 1) + ": " + reason);
    };
    if (text.empty()) fail(0, "empty line");
    const std::size_t invalid =
        utf8::first_invalid(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (invalid != text.size()) fail(invalid, "invalid UTF-8");

    // The parser reads up to 15 bytes past the text's end in aligned blocks.
    text.reserve(text.size() + 16);
    State& s = *state;
    rapidjson::InsituStringStream stream(&text[0]);
    s.stream = &stream;
    s.text = text.data();
    s.sink = Sink{&out, out.size()};
    s.gaps.clear();
    s.open.clear();
    s.error_reason = nullptr;
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                               rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult result;
    try {
        result = s.parser.Parse<flags>(stream, s);
    } catch (const Lone_surrogate& escape) {
        out.resize(s.sink.used);
        fail(escape.offset, "\\u escape of an unpaired surrogate");
    }
    if (result.IsError()) {
        out.resize(s.sink.used);
        if (s.error_reason != nullptr) fail(s.error_offset, s.error_reason);
        const std::size_t offset = result.Offset();
        // A NUL byte reads as the end of the text to the parser.
        if (offset < text.size() && text[offset] == '\0') fail(offset, "NUL byte");
        fail(offset, reason_for(result.Code(), offset < text.size() ? text[offset] : '\0'));
    }
    std::size_t rest = stream.Tell();
    while (rest < text.size() && is_json_space(text[rest])) ++rest;
    if (rest != text.size()) {
        out.resize(s.sink.used);
        fail(rest, text[rest] == '\0' ? "NUL byte" : "text after the JSON value");
    }
    s.squeeze();
    out.resize(s.sink.used);
}

}  // namespace Msgpack
