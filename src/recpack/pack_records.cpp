#include "recpack/pack_records.h"

#include <cstdint>
#include <string>
#include <vector>

#include "io/record_format.h"
#include "system/exception.h"

namespace {

struct Digit_table {
    signed char value[256];
    constexpr Digit_table() : value() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = 0; c < 10; ++c) value['0' + c] = static_cast<signed char>(c);
        for (int c = 0; c < 6; ++c) {
            value['A' + c] = static_cast<signed char>(10 + c);
            value['a' + c] = static_cast<signed char>(10 + c);
        }
    }
};

constexpr Digit_table digits;

[[noreturn]] void bad_line(unsigned long long number, const char* why) {
    throw System::exception("pack_records()", "Input error",
                            "Line " + std::to_string(number) + " " + why);
}

}  // namespace

unsigned long long pack_records(std::istream& in, IO::File& out) {
    std::string line;
    std::vector<unsigned char> record;
    unsigned long long number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.size() % 2 != 0) bad_line(number, "has an odd number of hex digits");
        const std::size_t size = line.size() / 2;
        if (size > IO::record::max_length) bad_line(number, "holds more than 4294967295 bytes");
        constexpr std::size_t head = IO::record::length_size;
        record.resize(head + size);
        const auto length = static_cast<std::uint32_t>(size);
        IO::record::encode_length(length, record.data());
        for (std::size_t i = 0; i < size; ++i) {
            const int high = digits.value[static_cast<unsigned char>(line[2 * i])];
            const int low = digits.value[static_cast<unsigned char>(line[2 * i + 1])];
            if (high < 0 || low < 0) bad_line(number, "holds a character that is not a hex digit");
            record[head + i] = static_cast<unsigned char>(high << 4 | low);
        }
        // One write for the length and the payload: records under 4 GiB - 5.
        if (record.size() <= UINT32_MAX) {
            out.write(record.data(), static_cast<unsigned>(record.size()));
        } else {
            out.write(record.data(), head);
            out.write(record.data() + head, length);
        }
    }
    if (in.bad())
        throw System::exception("pack_records()", "IO error", "Cannot read standard input");
    return number;
}
