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
    const int level = resumed ? resumed->level : 0;
    try {
        pipeline = std::make_unique<Pipeline>(source, threads, salvage, level);
    } catch (const std::system_error&) {
        // No thread to be had (nothing was read): decode on this one.
        pipeline = std::make_unique<Pipeline>(source, 0, salvage, level);
    }
    reader = std::make_unique<Reader>(*pipeline, salvage, unverified);
    // The source begins at the byte that holds the block's first bit.
    if (resumed) reader->resume((8 - resumed->bits) % 8, resumed->level, resumed->crc);
    if (listener != nullptr && !salvage)
        reader->on_block = [this](std::uint64_t bit, int level, std::uint32_t combined) {
            Resume_point point;
            point.inside = true;
            point.stored = (bit + 7) / 8;
            point.bits = static_cast<unsigned>((8 - bit % 8) % 8);
            point.decoded = handed_out + got_now;
            point.level = level;
            point.crc = combined;
            listener->resume_point(std::move(point));
        };
}

bool Decoder::resume_inside(const Resume_point& point) {
    if (reader || salvage || point.level < 1 || point.level > 9) return false;
    resumed = point;
    resumed->window.clear();
    return true;
}

bool Decoder::set_salvage(bool deliver_unverified) noexcept {
    if (reader || finished) return false;
    salvage = true;
    unverified = deliver_unverified;
    return true;
}

bool Decoder::take_gap(Gap& taken) {
    if (!has_gap) return false;
    has_gap = false;
    taken = std::move(gap);
    unverified_from = no_unverified;
    return true;
}

const unsigned char* Decoder::view(std::size_t length) noexcept {
    if (finished || salvage || !reader) return nullptr;
    const unsigned char* bytes = reader->view(length);
    if (bytes != nullptr) handed_out += length;
    return bytes;
}

std::size_t Decoder::read(unsigned char* buffer, std::size_t length) {
    if (finished || length == 0) return 0;
    if (!reader) start_reading();
    if (salvage) {
        const std::size_t got = read_salvaging(buffer, length);
        delivered += got;
        return got;
    }

    std::size_t got = 0;
    // Where libbz2's read of the moment would have begun: it read up to 5000
    // bytes at a time, and a stream end ended a read.
    std::size_t step = 0;
    for (;;) {
        got += reader->take(buffer + got, length - got);
        if (got == length) {
            handed_out += got;
            return got;
        }
        step += (got - step) / BZ_MAX_UNUSED * BZ_MAX_UNUSED;
        got_now = got;
        const Reader::Event event = reader->advance();
        input.store(reader->consumed(), std::memory_order_relaxed);
        switch (event) {
            case Reader::Event::bytes:
                break;
            case Reader::Event::stream_end:
                step = got;
                if (listener != nullptr) listener->unit_start(reader->consumed(), handed_out + got);
                break;
            case Reader::Event::gap:
            case Reader::Event::end:
                handed_out += got;
                finished = true;
                stop();
                if (got == 0) return got;
                throw data_end("IO::bzip2::File::read()", end_of_data_text(got, length));
            case Reader::Event::failed: {
                finished = true;
                const int code = reader->code();
                const bool between_streams = reader->failed_between_streams();
                dropped = reader->get_dropped();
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
            case Reader::Event::gap: {
                gap = reader->gap();
                if (output.held() > 0) gap.from = std::min(gap.from, unit_from);
                // A marked file's stream held so far, then the failed block.
                gap.unverified += output.held();
                if (unverified) {
                    Output failed = reader->take_unverified();
                    for (std::size_t step = 1u << 16;;) {
                        const std::size_t n = failed.read(output.space(step), step);
                        output.commit(n);
                        if (n < step) break;
                    }
                }
                if (unverified && output.held() > 0) {
                    if (unverified_from == no_unverified)
                        unverified_from = delivered + got + output.ready();
                    output.release();
                } else {
                    output.discard();
                }
                unit_from = gap.to;
                gap_follows = true;
                break;
            }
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
