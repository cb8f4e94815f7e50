#include "recpack/pack_jsonl.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgpack/exception.h"
#include "msgpack/jsonl_reader.h"
#include "records/record_format.h"
#include "recpack/input_hint.h"
#include "recpack/line_buffer.h"
#include "system/exception.h"

namespace {

// Records are written once this many bytes of them are waiting.
constexpr std::size_t write_size = std::size_t{1} << 20;

void write_bytes(IO::File& out, std::string_view bytes) {
    // The size is passed as `unsigned`, so larger data is split: 2.5 GiB goes out as 1, 1 and 0.5
    // GiB.
    constexpr std::size_t most = std::size_t{1} << 30;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t size = std::min(most, bytes.size() - done);
        out.write(data + done, static_cast<unsigned>(size));
        done += size;
    }
}

// Writes whole records, announcing each (a record's unit may end before it).
void write_all(IO::File& out, std::string_view records) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(records.data());
    for (std::size_t at = 0; at < records.size();) {
        // The buffer keeps no list of boundaries; each record's own length field leads to the
        // next, so `records` must hold whole records only.
        const std::size_t record =
            Records::length_size + std::size_t{Records::decode_length(bytes + at)};
        out.begin_record(record);
        write_bytes(out, records.substr(at, record));
        at += record;
    }
}

}  // namespace

unsigned long long pack_jsonl(Input& in, IO::File& out, std::uint64_t max_length) {
    Msgpack::Jsonl_reader reader;
    Line_buffer lines(in, reader, max_length);
    std::string records;
    records.reserve(write_size + (write_size >> 2));
    char* line = nullptr;
    std::size_t size = 0;
    bool written = true;  // false while a write is under way
    try {
        while (lines.next(line, size)) {
            const unsigned long long number = lines.get_number();
            std::string_view value;
            try {
                value = reader.pack(line, size, number);
            } catch (const System::Msgpack::exception& error) {
                std::string hint = several_lines_hint(line, size);
                if (hint.empty() && number == 1) hint = jsonl_input_hint(line, size);
                if (hint.empty()) throw;
                throw System::Msgpack::exception(error.what() + hint);
            }
            if (value.size() > max_length)
                throw System::exception("pack_jsonl()", "Input error",
                                        "Line " + std::to_string(number) + " packs to more than " +
                                            std::to_string(max_length) + " bytes");
            unsigned char head[Records::length_size];
            Records::encode_length(value.size(), head);
            const std::string_view field(reinterpret_cast<const char*>(head), sizeof head);
            if (value.size() >= write_size) {
                // A large value goes out from the reader's buffer, not copied.
                written = false;
                write_all(out, records);
                records.clear();
                out.begin_record(sizeof head + value.size());
                write_bytes(out, field);
                write_bytes(out, value);
                written = true;
                continue;
            }
            records.append(field);
            records.append(value);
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
    return lines.get_number();
}
