#include "recpack/line_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "system/exception.h"

namespace {

constexpr std::size_t read_size = std::size_t{1} << 20;
constexpr std::size_t padding = Msgpack::Jsonl_reader::padding;

bool is_blank(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r';
}

bool begins_value(unsigned char c) noexcept {
    return c != '\0' && std::strchr("{[\"-0123456789tfn", c) != nullptr;
}

// The first control byte that no JSON text holds (all below 0x20 but tab,
// CR and the '\n' that ends a line), or `stop`.
const unsigned char* first_control(const unsigned char* at, const unsigned char* stop) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    while (at < stop) {
        // Eight bytes at a time while none is below 0x20.
        if (stop - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, 8);
            if (((word - 0x20 * ones) & ~word & 0x80 * ones) == 0) {
                at += 8;
                continue;
            }
        }
        if (*at < 0x20 && !is_blank(*at)) return at;
        ++at;
    }
    return stop;
}

}  // namespace

Line_buffer::Line_buffer(Input& in, Msgpack::Jsonl_reader& reader, std::uint64_t max_length)
    : in(in), reader(reader), max_length(max_length) {
    resize(read_size);
}

bool Line_buffer::next(char*& line, std::size_t& size) {
    std::size_t stop;   // of the line
    std::size_t after;  // where the next one begins
    for (;;) {
        const auto* newline =
            static_cast<char*>(std::memchr(bytes.get() + scanned, '\n', end - scanned));
        if (newline != nullptr) {
            stop = static_cast<std::size_t>(newline - bytes.get());
            after = stop + 1;
            searched += after - scanned;
            break;
        }
        searched += end - scanned;
        scanned = end;
        if (ended) {
            if (begin == end) return false;
            stop = after = end;
            break;
        }
        if (end - begin > max_length) refuse_longer();
        if (!may_be_json()) {
            ended = true;
            stop = after = end;
            break;
        }
        fill();
    }
    if (stop - begin > max_length) refuse_longer();
    ++number;
    line = bytes.get() + begin;
    size = stop - begin;
    begin = scanned = checked = after;
    blank = true;
    return true;
}

void Line_buffer::refuse_longer() const {
    throw System::exception("pack_jsonl()", "Input error",
                            "Line " + std::to_string(number + 1) + " is longer than " +
                                std::to_string(max_length) + " bytes");
}

// Whether the next line, as far as it has been read, may still be a JSON
// text; each byte is looked at once.
bool Line_buffer::may_be_json() {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.get()) + checked;
    const auto* const stop = reinterpret_cast<const unsigned char*>(bytes.get()) + end;
    checked = end;
    if (blank) {
        at = std::find_if_not(at, stop, is_blank);
        if (at == stop) return true;
        if (!begins_value(*at)) return false;
        blank = false;
    }
    return first_control(at, stop) == stop;
}

// Reads more input after the line begun; the reader learns the whole lines
// that it brings.
void Line_buffer::fill() {
    reader.read_ahead(nullptr, 0);
    if (begin > 0) {
        std::memmove(bytes.get(), bytes.get() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        checked -= begin;
        begin = 0;
    }
    // A full buffer holds no more than `max_length` bytes of one line.
    if (end == capacity)
        resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * capacity, max_length + 1)));
    std::size_t got;
    try {
        got = in.read(bytes.get() + end, capacity - end);
    } catch (const System::exception&) {
        throw System::exception("pack_jsonl()", "IO error", "Cannot read standard input");
    }
    if (got == 0) ended = true;
    end += got;
    // Only the bytes just read can hold a '\n': those before were searched.
    const auto* last =
        static_cast<const char*>(::memrchr(bytes.get() + scanned, '\n', end - scanned));
    if (last == nullptr) {
        searched += end - scanned;
        scanned = end;
        return;
    }
    searched += static_cast<std::size_t>(bytes.get() + end - last);
    const char* lines = bytes.get() + begin;
    reader.read_ahead(lines, static_cast<std::size_t>(last + 1 - lines));
}

void Line_buffer::resize(std::size_t wanted) {
    // realloc() moves a large block by remapping its pages, without a copy
    // and without the old and new blocks filled at once.
    auto* larger = static_cast<char*>(std::realloc(bytes.get(), wanted + padding));
    if (larger == nullptr) throw std::bad_alloc();
    static_cast<void>(bytes.release());
    bytes.reset(larger);
    capacity = wanted;
}

void Line_buffer::Free::operator()(char* block) const noexcept {
    std::free(block);
}
