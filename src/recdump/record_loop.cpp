#include "recdump/record_loop.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "cli/output_error.h"
#include "recdump/print_hex.h"
#include "recdump/print_json.h"
#include "recdump/print_jsonl.h"
#include "recdump/record_reader.h"

void dump_records(IO::File& file, Line_format format, Cli::Progress* progress) {
    Render_state rendering;
    for (;;) {
        std::uint32_t length = 0;
        if (!read_length_field(file, length)) return;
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
