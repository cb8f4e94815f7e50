/*
 * Reads a record's length field and then its payload, giving the end of data a different meaning
 * in each: a normal finish before a length field, a truncated file before a payload.
 */
#include "recdump/read_record.h"

#include <string>

#include "io/exception.h"
#include "io/record_format.h"

bool read_length(IO::File& file, std::uint32_t& length) {
    unsigned char field[IO::record::length_size] = {};
    try {
        file.read(field, sizeof field);
    } catch (const IO::exception& error) {
        // An is_error of 0 marks the clean end; `length` is then left untouched.
        if (error.is_error == 0) return false;
        throw;
    }
    length = IO::record::decode_length(field);
    return true;
}

void read_payload(IO::File& file, unsigned char* buffer, std::uint32_t length) {
    try {
        file.read(buffer, length);
    } catch (const IO::exception& error) {
        if (error.is_error != 0) throw;
        throw IO::exception("IO::File::read()", "IO error",
                            "Cannot read the amount of data requested. Read 0B out of " +
                                std::to_string(length) + "B requested",
                            1);
    }
}
