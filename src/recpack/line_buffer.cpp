#include "recpack/line_buffer.h"

#include <cstring>

#include "system/exception.h"

namespace {

constexpr std::size_t read_size = std::size_t{1} << 20;
constexpr std::size_t padding = Msgpack::Jsonl_reader::padding;

}  // namespace

Line_buffer::Line_buffer(Input& in, Msgpack::Jsonl_reader& reader) : in(in), reader(reader) {
    resize(read_size);
}

bool Line_buffer::next(char*& line, std::size_t& size) {
    for (;;) {
        const auto* newline =
            static_cast<char*>(std::memchr(bytes.get() + scanned, '\n', end - scanned));
        searched += newline != nullptr
                        ? static_cast<std::size_t>(newline - bytes.get()) + 1 - scanned
                        : end - scanned;
        if (newline != nullptr) {
            line = bytes.get() + begin;
            size = static_cast<std::size_t>(newline - line);
            begin = scanned = static_cast<std::size_t>(newline - bytes.get()) + 1;
            return true;
        }
        scanned = end;
        if (ended) {
            if (begin == end) return false;
            line = bytes.get() + begin;
            size = end - begin;
            begin = scanned = end;
            return true;
        }
        reader.read_ahead(nullptr, 0);
        fill();
        // Only the bytes just read can hold a '\n': those before were searched.
        const char* lines = bytes.get() + begin;
        const auto* last =
            static_cast<const char*>(::memrchr(bytes.get() + scanned, '\n', end - scanned));
        searched +=
            last != nullptr ? static_cast<std::size_t>(bytes.get() + end - last) : end - scanned;
        if (last != nullptr) reader.read_ahead(lines, static_cast<std::size_t>(last + 1 - lines));
    }
}

void Line_buffer::fill() {
    if (begin > 0) {
        std::memmove(bytes.get(), bytes.get() + begin, end - begin);
        end -= begin;
        scanned -= begin;
        begin = 0;
    }
    if (end == capacity) resize(2 * capacity);
    std::size_t got;
    try {
        got = in.read(bytes.get() + end, capacity - end);
    } catch (const System::exception&) {
        throw System::exception("pack_jsonl()", "IO error", "Cannot read standard input");
    }
    if (got == 0) ended = true;
    end += got;
}

void Line_buffer::resize(std::size_t wanted) {
    std::unique_ptr<char[]> larger(new char[wanted + padding]);
    if (end > 0) std::memcpy(larger.get(), bytes.get(), end);
    bytes = std::move(larger);
    capacity = wanted;
}
