#include "recdump/record_loop.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "cli/output_error.h"
#include "io/exception.h"
#include "io/record_format.h"
#include "recdump/print_hex.h"
#include "recdump/print_json.h"
#include "recdump/print_jsonl.h"

namespace {

// Reads a payload whose length field is already in. Running out of data here
// is a truncated file, never a clean end.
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

std::unique_ptr<unsigned char[]> allocate_payload(std::uint32_t length) {
    try {
        return std::unique_ptr<unsigned char[]>(new unsigned char[length]);
    } catch (const std::bad_alloc&) {
        throw System::exception(
            "dump_records()", "Memory error",
            "Cannot allocate " + std::to_string(length) + "B for a record payload");
    }
}

}  // namespace

void dump_records(IO::File& file, Line_format format, Cli::Progress* progress) {
    Render_state rendering;
    for (;;) {
        unsigned char field[IO::record::length_size] = {};
        try {
            file.read(field, sizeof field);
        } catch (const IO::exception& error) {
            if (error.is_error == 0) return;  // no byte left where a record would begin
            throw;
        }
        const std::uint32_t length = IO::record::decode_length(field);
        const auto payload = allocate_payload(length);
        read_payload(file, payload.get(), length);
        switch (format) {
            case Line_format::hex:
                print_hex(payload.get(), length);
                break;
            case Line_format::json:
                print_json(rendering, payload.get(), length);
                break;
            case Line_format::jsonl:
                print_jsonl(rendering, payload.get(), length);
                break;
        }
        if (progress != nullptr) progress->count();
    }
}

void finish_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        throw Cli::output_error("finish_output()", errno);
}
