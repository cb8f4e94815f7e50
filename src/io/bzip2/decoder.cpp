#include "io/bzip2/decoder.h"

#include <bzlib.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "io/bzip2/format.h"
#include "io/bzip2/pipeline.h"
#include "io/bzip2/reader.h"
#include "io/exception.h"
#include "io/unit_decoder.h"
#include "system/exception.h"

namespace IO {
namespace bzip2 {

Decoder::Decoder(Byte_source& source) : source(source) {}

Decoder::~Decoder() {
    stop();
}

void Decoder::stop() noexcept {
    // The reader walks the pipeline's segments: it goes first.
    reader.reset();
    pipeline.reset();
}

void Decoder::fail_read(const std::string& description) {
    throw System::exception("IO::bzip2::File::read()", "IO error", description);
}

void Decoder::start_reading() {
    try {
        pipeline = std::make_unique<Pipeline>(source, threads, salvage);
    } catch (const std::system_error&) {
        // No thread to be had (nothing was read): decode on this one.
        pipeline = std::make_unique<Pipeline>(source, 0, salvage);
    }
    reader = std::make_unique<Reader>(*pipeline, salvage);
}

bool Decoder::set_salvage() noexcept {
    if (reader || finished) return false;
    salvage = true;
    return true;
}

bool Decoder::take_gap(Gap& taken) {
    if (!has_gap) return false;
    has_gap = false;
    taken = std::move(gap);
    return true;
}

const unsigned char* Decoder::view(std::size_t length) noexcept {
    return finished || salvage || !reader ? nullptr : reader->view(length);
}

std::size_t Decoder::read(unsigned char* buffer, std::size_t length) {
    if (finished || length == 0) return 0;
    if (!reader) start_reading();
    if (salvage) return read_salvaging(buffer, length);

    std::size_t got = 0;
    // Where libbz2's read of the moment would have begun: it read up to 5000
    // bytes at a time, and a stream end ended a read.
    std::size_t step = 0;
    for (;;) {
        got += reader->take(buffer + got, length - got);
        if (got == length) return got;
        step += (got - step) / BZ_MAX_UNUSED * BZ_MAX_UNUSED;
        const Reader::Event event = reader->advance();
        input.store(reader->consumed(), std::memory_order_relaxed);
        switch (event) {
            case Reader::Event::bytes:
                break;
            case Reader::Event::stream_end:
                step = got;
                break;
            case Reader::Event::gap:
            case Reader::Event::end:
                finished = true;
                stop();
                if (got == 0) return got;
                throw data_end("IO::bzip2::File::read()", end_of_data_text(got, length));
            case Reader::Event::failed: {
                finished = true;
                const int code = reader->code();
                const bool between_streams = reader->failed_between_streams();
                // The threads go at once: none waits for a writer that may never come.
                stop();
                if (between_streams)
                    fail_read("Cannot read the next stream. Error bz2: " + code_text(code));
                fail_read(short_read_text(step, length) + ". Error bz2: " + code_text(code));
            }
        }
    }
}

std::size_t Decoder::read_salvaging(unsigned char* buffer, std::size_t length) {
    std::size_t got = 0;
    for (;;) {
        got += output.take(buffer + got, length - got);
        if (got == length) return got;
        // Everything before the gap was handed out.
        if (gap_follows) {
            gap_follows = false;
            has_gap = true;
            return got;
        }
        if (finished) return got;
        if (!reader->is_marked()) {
            got += reader->take(buffer + got, length - got);
            if (got == length) return got;
        }
        const Reader::Event event = reader->advance();
        input.store(reader->consumed(), std::memory_order_relaxed);
        switch (event) {
            case Reader::Event::bytes:
                // A marked file's stream is held until it ended: no unit is
                // cut short after some of its records went out.
                if (!reader->is_marked()) break;
                for (std::size_t step = 1u << 16;;) {
                    const std::size_t n = reader->take(output.space(step), step);
                    output.commit(n);
                    if (n < step) break;
                }
                if (output.held() > Unit_decoder::hold_limit) {
                    output.release();
                    unit_from = reader->consumed();
                }
                break;
            case Reader::Event::stream_end:
                output.release();
                unit_from = reader->consumed();
                break;
            case Reader::Event::gap:
                gap = reader->gap();
                if (output.held() > 0) gap.from = std::min(gap.from, unit_from);
                output.discard();
                unit_from = gap.to;
                gap_follows = true;
                break;
            case Reader::Event::end:
                output.discard();
                finished = true;
                stop();
                break;
            case Reader::Event::failed: {
                finished = true;
                const int code = reader->code();
                const bool between_streams = reader->failed_between_streams();
                stop();
                if (between_streams)
                    fail_read("Cannot read the next stream. Error bz2: " + code_text(code));
                fail_read(short_read_text(got, length) + ". Error bz2: " + code_text(code));
            }
        }
    }
}

}  // namespace bzip2
}  // namespace IO
