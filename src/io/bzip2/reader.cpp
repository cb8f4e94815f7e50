#include "io/bzip2/reader.h"

#include <optional>
#include <utility>

#include "io/bzip2/format.h"

namespace IO {
namespace bzip2 {

Reader::Event Reader::advance() {
    if (!delivering.exhausted()) return Event::bytes;
    // The block just delivered is done with.
    pipeline.release(index);
    if (stream_ended) {
        stream_ended = false;
        return Event::stream_end;
    }
    for (;;) {
        std::optional<Event> event;
        switch (state) {
            case State::header:
                event = read_header();
                break;
            case State::magic:
                event = read_magic();
                break;
            case State::resumed:
                event = read_resumed();
                break;
            case State::done:
                return last_event;
        }
        if (event) return *event;
    }
}

Reader::Event Reader::fail(int code) {
    error = code;
    resumed.reset();
    state = State::done;
    last_event = Event::failed;
    return Event::failed;
}

// Checks the header as libbz2 does, byte by byte: a wrong byte is reported
// even when the data ends after it.
std::optional<Reader::Event> Reader::read_header() {
    const std::uint64_t at = position / 8;
    for (unsigned i = 0; i < header_size; ++i) {
        const int byte = byte_at(at + i);
        if (byte == -2) {
            between_streams = i == 0 && !first_stream;
            return fail(BZ_IO_ERROR);
        }
        if (byte == -1) {
            if (i == 0 && !first_stream) {
                state = State::done;
                return last_event = Event::end;
            }
            return fail(BZ_UNEXPECTED_EOF);
        }
        const bool good = i < 3 ? byte == "BZh"[i] : byte >= '1' && byte <= '9';
        if (!good) return fail(BZ_DATA_ERROR_MAGIC);
        if (i == 3) level = byte - '0';
    }
    combined = 0;
    first_stream = false;
    first_block = true;
    position = (at + header_size) * 8;
    state = State::magic;
    return std::nullopt;
}

std::optional<Reader::Event> Reader::read_magic() {
    const Segment& segment = segment_at(position);
    if (segment.start == position) {
        if (segment.kind == Segment::Kind::block && segment.level == level &&
            is_decodable(segment)) {
            const std::shared_ptr<Pipeline::Entry> done = pipeline.decoded(index);
            if (done->block.ok) {
                combined = combine_crc(combined, done->block.crc);
                delivering = std::move(done->block.output);
                position = segment.end;
                first_block = false;
                ++index;
                entry.reset();
                return Event::bytes;
            }
        } else if (segment.kind == Segment::Kind::end) {
            // A magic right after a block that passed its check, or right
            // after a header, is no chance one: the stream ends here.
            const std::uint64_t from = position + magic_bits;
            const std::uint64_t last = (from + crc_bits - 1) / 8;
            std::uint64_t stored = 0;
            for (std::uint64_t at = from / 8; at <= last; ++at) {
                const int byte = byte_at(at);
                if (byte < 0) return fail(byte == -2 ? BZ_IO_ERROR : BZ_UNEXPECTED_EOF);
                stored = (stored << 8) | static_cast<unsigned>(byte);
            }
            stored = (stored >> ((last + 1) * 8 - from - crc_bits)) & 0xffffffffu;
            if (stored != combined) return fail(BZ_DATA_ERROR);
            position = (from + crc_bits + 7) / 8 * 8;
            state = State::header;
            return Event::stream_end;
        }
    }
    resumed = std::make_unique<Resumed_stream>(level, combined, first_block, position, memory);
    feed_at = position / 8;
    state = State::resumed;
    return std::nullopt;
}

std::optional<Reader::Event> Reader::read_resumed() {
    for (;;) {
        const int byte = byte_at(feed_at);
        // libbz2 wants more and there is none.
        if (byte < 0) return fail(byte == -2 ? BZ_IO_ERROR : BZ_UNEXPECTED_EOF);
        ++feed_at;
        const Resumed_stream::Status status = resumed->feed(static_cast<unsigned char>(byte));
        if (status == Resumed_stream::Status::failed) return fail(resumed->code());
        if (status == Resumed_stream::Status::ended) {
            delivering = resumed->take();
            position = (feed_at - resumed->unused()) * 8;
            resumed.reset();
            state = State::header;
            if (delivering.exhausted()) return Event::stream_end;
            stream_ended = true;
            return Event::bytes;
        }
        if (resumed->ready() > 0) {
            delivering = resumed->take();
            if (!delivering.exhausted()) return Event::bytes;
        }
    }
}

int Reader::byte_at(std::uint64_t offset) {
    for (;;) {
        if (!entry) entry = pipeline.segment(index);
        if (!entry) return -1;
        const Segment& segment = entry->segment;
        if (offset < segment.end_byte()) return segment.bytes[offset - segment.first_byte()];
        if (entry->provisional) {
            entry = pipeline.segment(index, segment.end);
            continue;
        }
        if (segment.last) return segment.read_error != 0 ? -2 : -1;
        ++index;
        entry.reset();
        pipeline.release(index);
    }
}

const Segment& Reader::segment_at(std::uint64_t bit) {
    for (;;) {
        if (!entry) entry = pipeline.segment(index);
        const Segment& segment = entry->segment;
        if (entry->provisional) {
            // Whether a magic begins at `bit` is known once its bits are in:
            // the splitter would have cut there. A block waits to be whole.
            const bool here = segment.start == bit;
            if ((here && segment.kind == Segment::Kind::end) ||
                (!(here && segment.kind == Segment::Kind::block) &&
                 bit + magic_bits <= segment.end))
                return segment;
            entry = pipeline.segment(index, segment.end);
            continue;
        }
        if (bit < segment.end || segment.last) return segment;
        ++index;
        entry.reset();
        pipeline.release(index);
    }
}

}  // namespace bzip2
}  // namespace IO
