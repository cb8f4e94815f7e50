#include "recpack/pack_jsonl.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "msgpack/exception.h"
#include "msgpack/jsonl_reader.h"
#include "records/record_format.h"
#include "recpack/input_hint.h"
#include "system/exception.h"

namespace {

constexpr std::size_t read_size = std::size_t{1} << 20;
// Records are written once this many bytes of them are waiting.
constexpr std::size_t write_size = std::size_t{1} << 20;
constexpr std::size_t padding = Msgpack::Jsonl_reader::padding;

// The input in blocks, the lines used where they lie; a line longer than the
// buffer makes it grow, and it stays that large. The reader learns each
// block's whole lines before they come.
class Line_buffer {
public:
    Line_buffer(Input& in, Msgpack::Jsonl_reader& reader) : in(in), reader(reader) {
        resize(read_size);
    }

    // The next line without its '\n', `padding` bytes after it usable;
    // false at the end of the input.
    bool next(char*& line, std::size_t& size) {
        for (;;) {
            const auto* newline =
                static_cast<char*>(std::memchr(bytes.get() + scanned, '\n', end - scanned));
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
            const char* lines = bytes.get() + begin;
            const auto* last = static_cast<const char*>(::memrchr(lines, '\n', end - begin));
            if (last != nullptr)
                reader.read_ahead(lines, static_cast<std::size_t>(last + 1 - lines));
        }
    }

private:
    void fill() {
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
    void resize(std::size_t wanted) {
        std::unique_ptr<char[]> larger(new char[wanted + padding]);
        if (end > 0) std::memcpy(larger.get(), bytes.get(), end);
        bytes = std::move(larger);
        capacity = wanted;
    }

    Input& in;
    Msgpack::Jsonl_reader& reader;
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;  // of lines; `padding` more follow
    std::size_t begin = 0;     // of the next line
    std::size_t scanned = 0;   // up to here no '\n' after `begin`
    std::size_t end = 0;       // of the bytes read
    bool ended = false;
};

void write_all(IO::File& out, const std::string& records) {
    constexpr std::size_t most = std::size_t{1} << 30;
    const auto* bytes = reinterpret_cast<const unsigned char*>(records.data());
    for (std::size_t done = 0; done < records.size();) {
        const std::size_t size = std::min(most, records.size() - done);
        out.write(bytes + done, static_cast<unsigned>(size));
        done += size;
    }
}

}  // namespace

unsigned long long pack_jsonl(Input& in, IO::File& out) {
    Msgpack::Jsonl_reader reader;
    Line_buffer lines(in, reader);
    std::string records;
    records.reserve(write_size + (write_size >> 2));
    unsigned long long number = 0;
    constexpr std::size_t head = Records::length_size;
    char* line = nullptr;
    std::size_t size = 0;
    bool written = true;  // false while a write is under way
    try {
        while (lines.next(line, size)) {
            ++number;
            const std::size_t start = records.size();
            records.append(head, '\0');
            try {
                reader.pack(line, size, number, records);
            } catch (const System::Msgpack::exception& error) {
                records.resize(start);
                if (number != 1) throw;
                throw System::Msgpack::exception(error.what() +
                                                 jsonl_input_hint(std::string(line, size)));
            }
            const std::size_t payload = records.size() - start - head;
            if (!Records::encode_length(payload,
                                        reinterpret_cast<unsigned char*>(&records[start]))) {
                records.resize(start);
                throw System::exception(
                    "pack_jsonl()", "Input error",
                    "Line " + std::to_string(number) + " packs to more than 4294967295 bytes");
            }
            if (records.size() >= write_size) {
                written = false;
                write_all(out, records);
                written = true;
                records.clear();
            }
        }
    } catch (...) {
        // The records before a refused line go out, as if written one by one.
        if (written) try {
                write_all(out, records);
            } catch (...) {
            }
        throw;
    }
    write_all(out, records);
    return number;
}
