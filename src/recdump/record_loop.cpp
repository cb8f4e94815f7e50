#include "recdump/record_loop.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "cli/output_error.h"
#include "recdump/print_hex.h"
#include "recdump/print_json.h"
#include "recdump/print_jsonl.h"
#include "recdump/read_record.h"
#include "system/exception.h"

namespace {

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
    for (;;) {
        std::uint32_t length = 0;
        if (!read_length(file, length)) return;  // no byte left where a record would begin
        const auto payload = allocate_payload(length);
        read_payload(file, payload.get(), length);
        switch (format) {
            case Line_format::hex:
                print_hex(payload.get(), length);
                break;
            case Line_format::json:
                print_json(payload.get(), length);
                break;
            case Line_format::jsonl:
                print_jsonl(payload.get(), length);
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
