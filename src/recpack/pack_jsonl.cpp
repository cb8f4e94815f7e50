#include "recpack/pack_jsonl.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "io/record_format.h"
#include "msgpack/exception.h"
#include "msgpack/jsonl_reader.h"
#include "recpack/input_hint.h"
#include "recpack/line_buffer.h"
#include "system/exception.h"

namespace {

// Records are written once this many bytes of them are waiting.
constexpr std::size_t write_size = std::size_t{1} << 20;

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

unsigned long long pack_jsonl(Input& in, IO::File& out, std::uint64_t max_length) {
    Msgpack::Jsonl_reader reader;
    Line_buffer lines(in, reader, max_length);
    std::string records;
    records.reserve(write_size + (write_size >> 2));
    constexpr std::size_t head = IO::record::length_size;
    char* line = nullptr;
    std::size_t size = 0;
    bool written = true;  // false while a write is under way
    try {
        while (lines.next(line, size)) {
            const unsigned long long number = lines.get_number();
            const std::size_t start = records.size();
            records.append(head, '\0');
            try {
                reader.pack(line, size, number, records);
            } catch (const System::Msgpack::exception& error) {
                records.resize(start);
                if (number != 1) throw;
                throw System::Msgpack::exception(error.what() + jsonl_input_hint(line, size));
            }
            const std::size_t payload = records.size() - start - head;
            if (payload > max_length) {
                records.resize(start);
                throw System::exception("pack_jsonl()", "Input error",
                                        "Line " + std::to_string(number) + " packs to more than " +
                                            std::to_string(max_length) + " bytes");
            }
            IO::record::encode_length(static_cast<std::uint32_t>(payload),
                                      reinterpret_cast<unsigned char*>(&records[start]));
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
