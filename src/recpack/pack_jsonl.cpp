#include "recpack/pack_jsonl.h"

#include <cstdint>
#include <string>

#include "io/record_format.h"
#include "msgpack/exception.h"
#include "msgpack/jsonl_reader.h"
#include "recpack/input_hint.h"
#include "system/exception.h"

unsigned long long pack_jsonl(std::istream& in, IO::File& out) {
    Msgpack::Jsonl_reader reader;
    std::string line;
    std::string record;
    unsigned long long number = 0;
    constexpr std::size_t head = IO::record::length_size;
    while (std::getline(in, line)) {
        ++number;
        record.assign(head, '\0');
        try {
            reader.pack(line, number, record);
        } catch (const System::Msgpack::exception& error) {
            if (number != 1) throw;
            throw System::Msgpack::exception(error.what() + jsonl_input_hint(line));
        }
        const std::size_t size = record.size() - head;
        if (size > IO::record::max_length)
            throw System::exception(
                "pack_jsonl()", "Input error",
                "Line " + std::to_string(number) + " packs to more than 4294967295 bytes");
        IO::record::encode_length(static_cast<std::uint32_t>(size),
                                  reinterpret_cast<unsigned char*>(&record[0]));
        const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
        // One write for the length and the payload: records under 4 GiB - 5.
        if (record.size() <= UINT32_MAX) {
            out.write(bytes, static_cast<unsigned>(record.size()));
        } else {
            out.write(bytes, head);
            out.write(bytes + head, static_cast<unsigned>(size));
        }
    }
    if (in.bad()) throw System::exception("pack_jsonl()", "IO error", "Cannot read standard input");
    return number;
}
