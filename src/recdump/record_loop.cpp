/*
 * Drives a dump: walks the records of a file, takes each payload into one reused buffer and passes
 * it to the printer for the chosen format.
 */
#include "recdump/record_loop.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "cli/output_error.h"
#include "recdump/print_hex.h"
#include "recdump/print_json.h"
#include "recdump/print_jsonl.h"
#include "records/record_reader.h"

void dump_records(IO::File& file, Line_format format, Cli::Progress* progress, bool naming) {
    Render_state rendering;
    Records::Payload_buffer buffer;
    Records::Record_reader reader(file);
    reader.set_naming(naming);
    // The loop runs inside placed() so that a failure in reading or in printing gets the record's
    // place added to its text.
    reader.placed([&] {
        while (reader.next()) {
            const std::uint32_t length = reader.get_place().length;
            const unsigned char* payload = reader.take_payload(buffer);
            switch (format) {
                case Line_format::hex:
                    print_hex(payload, length);
                    break;
                case Line_format::json:
                    print_json(rendering, payload, length);
                    break;
                case Line_format::jsonl:
                    print_jsonl(rendering, payload, length);
                    break;
            }
            // Reached only after the record was printed without an exception.
            if (progress != nullptr) progress->count();
        }
    });
}

void finish_output() {
    errno = 0;
    // The flush can succeed although an earlier write failed; the stream's sticky error flag still
    // tells.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        throw Cli::output_error("finish_output()", errno);
}
