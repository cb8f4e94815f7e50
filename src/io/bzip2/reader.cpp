#include "io/bzip2/reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "io/bzip2/format.h"
#include "io/unit_mark.h"

namespace IO {
namespace bzip2 {

// Until the caller has drained `delivering`, a repeated call answers Event::bytes again and moves
// nothing.
Reader::Event Reader::advance() {
    if (!delivering.exhausted()) return Event::bytes;
    // The block just delivered is done with.
    pipeline.release(index);
    // Set when a stream's last bytes and its end came at once: the bytes went out first, and the
    // end follows here.
    if (stream_ended) {
        stream_ended = false;
        return Event::stream_end;
    }
    // A handler without an event has only changed the state, so the new state is run at once.
    for (;;) {
        std::optional<Event> event;
        switch (state) {
            case State::header:
                event = read_header();
                break;
            case State::magic:
                event = salvage ? read_magic_salvaging() : read_magic();
                break;
            case State::resumed:
                event = read_resumed();
                break;
            case State::resync:
                event = resync();
                break;
            case State::done:
                // Once finished, each further call repeats the final event, be it the end or the
                // failure.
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
// even when the data ends after it. Salvaging, a damaged or cut header is
// passed over instead.
std::optional<Reader::Event> Reader::read_header() {
    // A header starts on a whole byte, as both ways of ending a stream leave `position` a multiple
    // of 8.
    const std::uint64_t at = position / 8;
    for (unsigned i = 0; i < header_size; ++i) {
        const int byte = byte_at(at + i);
        if (byte == -2) {
            between_streams = i == 0 && !first_stream;
            return fail(BZ_IO_ERROR);
        }
        if (byte == -1) {
            // Running out before the first byte is a clean end only after an earlier stream. An
            // empty file falls through and counts as a cut header.
            if (i == 0 && !first_stream) {
                // The gap goes out first; the end itself follows on the next call.
                if (gap_open) return close_at_end(at);
                state = State::done;
                return last_event = Event::end;
            }
            if (salvage) return pass_over(at * 8, "data ends inside a stream header");
            return fail(BZ_UNEXPECTED_EOF);
        }
        const bool good = i < 3 ? byte == "BZh"[i] : byte >= '1' && byte <= '9';
        if (!good) {
            if (!salvage) return fail(BZ_DATA_ERROR_MAGIC);
            // Must be read before pass_over(), which opens the gap. Only a gap that begins here,
            // where a further stream could have begun, may be reported as bytes after the last
            // stream.
            const bool opens = !gap_open;
            pass_over(at * 8, "damaged stream header");
            if (opens) gap_after_stream = !first_stream;
            return std::nullopt;
        }
        if (i == 3) level = byte - '0';
    }
    // A stream right after an empty one: the file has unit marks.
    if (at == empty_end) marked = true;
    combined = 0;
    combined_known = true;
    first_stream = false;
    first_block = true;
    // A gap still open here comes from a bad stream CRC. Only the first header after it is kept,
    // since the gap ends there even if empty streams follow.
    if (gap_open && !header_since_gap) {
        header_since_gap = true;
        header_byte = at;
    }
    position = (at + header_size) * 8;
    state = State::magic;
    return std::nullopt;
}

std::optional<Reader::Event> Reader::read_magic() {
    const Segment& segment = segment_at(position);
    if (segment.start == position) {
        // A stream's first block is no place inside it: its start is.
        if (segment.kind == Segment::Kind::block && on_block && !first_block)
            on_block(position, level, combined);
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
            if (first_block) empty_end = position / 8;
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
        if (status == Resumed_stream::Status::failed) {
            dropped = resumed->ready();
            return fail(resumed->code());
        }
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

std::optional<Reader::Event> Reader::read_magic_salvaging() {
    const Segment& segment = whole_segment_at(position);
    if (segment.start == position && segment.kind == Segment::Kind::block) {
        const std::uint64_t start = position;
        const char* reason = nullptr;
        switch (take_block(first_block, reason)) {
            case Take::taken:
                first_block = false;
                return resume(start / 8);
            case Take::damaged: {
                // The block after the last good one: its output, if any, is
                // what the gap's first unit decoded.
                if (!gap_open) {
                    open_gap(start, reason);
                    passed.unverified = failed_size;
                    failed_output = std::move(attempt_output);
                    attempt_output = Output();
                }
                return pass_over(start, reason);
            }
            case Take::failed:
                return fail(take_error);
        }
    }
    if (segment.start == position && segment.kind == Segment::Kind::end) {
        const std::uint64_t from = position + magic_bits;
        const std::uint64_t last = (from + crc_bits - 1) / 8;
        std::uint64_t stored = 0;
        for (std::uint64_t at = from / 8; at <= last; ++at) {
            const int byte = byte_at(at);
            if (byte == -2) return fail(BZ_IO_ERROR);
            if (byte == -1) return pass_over(position, "data ends inside a stream");
            stored = (stored << 8) | static_cast<unsigned>(byte);
        }
        stored = (stored >> ((last + 1) * 8 - from - crc_bits)) & 0xffffffffu;
        // With a block lost, the stream's CRC cannot match: the gap says it.
        if (combined_known && stored != combined) open_gap(position, "bad stream CRC");
        position = (from + crc_bits + 7) / 8 * 8;
        if (first_block) empty_end = position / 8;
        state = State::header;
        return Event::stream_end;
    }
    // No magic where the last block ended or the header did.
    const bool ends = segment.last && segment.end < position + magic_bits + crc_bits;
    return pass_over(position, ends ? "data ends inside a stream" : "damaged block");
}

Reader::Take Reader::take_block(bool first, const char*& reason) {
    // Kept while the walk moves on: the block's first segment.
    const std::shared_ptr<Pipeline::Entry> start = entry;
    const Segment& segment = start->segment;
    failed_size = 0;
    attempt_output = Output();
    if (segment.end - segment.start < magic_bits + crc_bits) {
        reason = segment.last ? "data ends inside a block" : "damaged block";
        return Take::damaged;
    }
    const auto crc = static_cast<std::uint32_t>(
        read_bits(segment.bytes.data(), segment.start % 8 + magic_bits, crc_bits));
    auto taken = [&](Output output) {
        delivering = std::move(output);
        if (combined_known) combined = combine_crc(combined, crc);
        return Take::taken;
    };
    if (may_be_block(segment)) {
        const std::shared_ptr<Pipeline::Entry> done = pipeline.decoded(index);
        if (done->block.ok) {
            position = segment.end;
            ++index;
            entry.reset();
            return taken(std::move(done->block.output));
        }
    }
    // Not a whole block on its own: a magic met by chance inside it, damage,
    // or a following magic that is damaged. libbz2 decodes it from its start,
    // reading no further than the next segment: a damaged block may run on
    // over blocks that decode.
    std::uint64_t limit = UINT64_MAX;
    if (!segment.last) {
        const std::shared_ptr<Pipeline::Entry> next = whole_entry(index + 1);
        if (next) limit = next->segment.end_byte();
    }
    Resumed_stream attempt(max_level, combined, first, segment.start, memory);
    for (std::uint64_t at = segment.first_byte();; ++at) {
        if (at >= limit) {
            reason = "damaged block";
            return Take::damaged;
        }
        const int byte = byte_at(at);
        if (byte == -2) {
            take_error = BZ_IO_ERROR;
            return Take::failed;
        }
        if (byte == -1) {
            reason = "data ends inside a block";
            return Take::damaged;
        }
        const Resumed_stream::Status status = attempt.feed(static_cast<unsigned char>(byte));
        if (status == Resumed_stream::Status::failed) {
            if (attempt.code() == BZ_MEM_ERROR) {
                take_error = BZ_MEM_ERROR;
                return Take::failed;
            }
            // Output written and then refused: it failed the block's check.
            failed_size = attempt.ready();
            reason = failed_size > 0 ? "bad block CRC" : "damaged block";
            if (failed_size > 0 && unverified) attempt_output = attempt.take();
            return Take::damaged;
        }
        if (attempt.ready() == 0) continue;
        // Once the made-up block's bytes are dropped, output is the block's:
        // libbz2 asks for more only after checking it.
        Output output = attempt.take();
        if (output.exhausted()) continue;
        position = block_end(segment, at);
        return taken(std::move(output));
    }
}

// Finds the bit after a block that libbz2 decoded. If the last byte fed was 100, the end lies from
// bit 801 to bit 808. A magic found there settles it; otherwise each of the eight ends is tried.
std::uint64_t Reader::block_end(const Segment& first, std::uint64_t last_byte) {
    // libbz2 read no bit beyond the block: it ends in the byte fed last, where
    // the splitter found the next magic, unless that magic is damaged.
    const std::uint64_t low = last_byte * 8;
    // Segments of kind `other` were cut for their size, so their start says nothing about where a
    // block ends.
    auto begins_there = [&](const Segment& segment) {
        return segment.start > low && segment.start <= low + 8 &&
               segment.kind != Segment::Kind::other;
    };
    // Feeding may have moved `index` on, so the segment is fetched anew, and whole.
    entry = whole_entry(index);
    if (begins_there(entry->segment)) return entry->segment.start;
    if (!entry->segment.last) {
        const std::shared_ptr<Pipeline::Entry> next = whole_entry(index + 1);
        if (next && begins_there(next->segment)) return next->segment.start;
    }
    // Then the block decodes on its own, with an end appended, only when cut
    // where it ends.
    if (last_byte < first.end_byte()) {
        Segment cut;
        cut.kind = Segment::Kind::block;
        cut.start = first.start;
        cut.at_magic = true;
        for (cut.end = low + 1; cut.end <= low + 8; ++cut.end) {
            cut.bytes.assign(first.bytes.begin(),
                             first.bytes.begin() +
                                 static_cast<std::ptrdiff_t>(cut.end_byte() - first.first_byte()));
            if (decode_block(cut, max_level, memory).ok) return cut.end;
        }
    }
    // No end could be confirmed. Reading goes on from the earliest possible one, where no magic
    // was found, and so opens a gap.
    return low + 1;
}

// Starts a scan from `bit`. A header seen since the gap opened no longer ends it, as the damage
// goes on behind that header, and the stream's CRC is given up because a block is missing from it.
std::optional<Reader::Event> Reader::pass_over(std::uint64_t bit, const char* reason) {
    open_gap(bit, reason);
    header_since_gap = false;
    combined_known = false;
    fail_bit = bit;
    scan_after = bit;
    // Bytes remembered from before the damage must not pass for a header after it.
    tail_size = 0;
    state = State::resync;
    return std::nullopt;
}

// A gap already open keeps its first start and reason, so damage in a row is reported as one gap.
// The start rounds down: bit 803 gives byte 100.
void Reader::open_gap(std::uint64_t bit, const char* reason) {
    if (gap_open) return;
    gap_open = true;
    gap_after_stream = false;
    passed = Gap();
    passed.from = bit / 8;
    passed.reason = reason;
}

// Called with the block already in `delivering`: when this returns the gap, the next advance()
// finds those bytes and returns them after it.
Reader::Event Reader::resume(std::uint64_t block_byte) {
    first_stream = false;
    if (!gap_open) return Event::bytes;
    gap_open = false;
    passed.to = header_since_gap ? header_byte : block_byte;
    passed.record_start = header_since_gap;
    header_since_gap = false;
    return Event::gap;
}

// Returns the gap but leaves the end as the final event, so the caller gets both, in that order.
Reader::Event Reader::close_at_end(std::uint64_t end) {
    gap_open = false;
    passed.to = header_since_gap ? header_byte : end;
    passed.record_start = header_since_gap;
    if (gap_after_stream && !header_since_gap)
        passed.reason = "bytes after the last stream that are not a stream";
    header_since_gap = false;
    state = State::done;
    last_event = Event::end;
    return Event::gap;
}

// Looks at every segment after the damage for a block that decodes and
// passes its check; one that a stream header precedes begins a stream.
std::optional<Reader::Event> Reader::resync() {
    for (;;) {
        // Holds the segment while take_block() resets or replaces `entry`.
        const std::shared_ptr<Pipeline::Entry> here = whole_entry(index);
        entry = here;
        const Segment& segment = here->segment;
        const std::size_t number = index;
        // Strictly greater, so that neither the block that failed nor one already tried is tried
        // again.
        if (segment.kind == Segment::Kind::block && segment.start > scan_after) {
            scan_after = segment.start;
            // The header must end on the byte where the block starts and lie wholly after the
            // damage: with damage at bit 800, the block starts at bit 832 or later.
            const bool after_header = segment.start % 8 == 0 && tail_size >= header_size &&
                                      tail_end == segment.first_byte() &&
                                      segment.start >= fail_bit + header_size * 8 &&
                                      header_level(tail.data() + mark_size) > 0;
            // A marked file resumes only at a unit: a stream after a mark.
            const bool after_mark =
                after_header && tail_size == tail.size() &&
                std::memcmp(tail.data(), unit_mark::bzip2, sizeof unit_mark::bzip2) == 0;
            // Done after the header test, which needs the tail to end at this segment, and before
            // the attempt, which may move on and skip the call below.
            remember(segment);
            if (!marked || after_mark) {
                position = segment.start;
                combined = 0;
                // Without its header the stream may have lost earlier blocks, so its CRC cannot be
                // checked.
                combined_known = after_header;
                const char* reason = nullptr;
                switch (take_block(after_header, reason)) {
                    case Take::taken:
                        if (after_header) {
                            header_since_gap = true;
                            header_byte = segment.first_byte() - header_size;
                        }
                        first_block = false;
                        state = State::magic;
                        return resume(segment.first_byte());
                    case Take::failed:
                        return fail(take_error);
                    case Take::damaged:
                        break;
                }
                // Trying it may have moved on to the next segment.
                if (index != number) continue;
            }
        }
        remember(segment);
        if (segment.last) {
            // The scan looks at whole segments, not single bytes, so a read error shows up only
            // here, once everything before it was searched.
            if (segment.read_error != 0) return fail(BZ_IO_ERROR);
            position = segment.end;
            return close_at_end(segment.end_byte());
        }
        ++index;
        entry.reset();
        pipeline.release(index);
    }
}

// Keeps the newest bytes in `tail`, the last one at its end. Neighbouring segments cut inside a
// byte both hold that byte; starting from `tail_end` adds it once, and makes a second call for the
// same segment do nothing.
void Reader::remember(const Segment& segment) {
    std::uint64_t from = std::max(tail_end, segment.first_byte());
    // Only what fits in the tail is copied; the test keeps the unsigned difference from wrapping.
    if (segment.end_byte() >= tail.size()) from = std::max(from, segment.end_byte() - tail.size());
    // Bytes were skipped, so the older ones no longer adjoin those to come.
    if (from > tail_end) tail_size = 0;
    for (std::uint64_t at = from; at < segment.end_byte(); ++at) {
        std::rotate(tail.begin(), tail.begin() + 1, tail.end());
        tail.back() = segment.bytes[at - segment.first_byte()];
        tail_size = std::min(tail_size + 1, tail.size());
    }
    tail_end = std::max(tail_end, segment.end_byte());
}

// Asks again with the end seen so far until the segment is no longer provisional. Leaves `index`
// and `entry` alone, so it can look ahead; the result is null if there is no such segment.
std::shared_ptr<Pipeline::Entry> Reader::whole_entry(std::size_t number) {
    if (number == index && entry && !entry->provisional) return entry;
    std::shared_ptr<Pipeline::Entry> found = pipeline.segment(number);
    while (found && found->provisional) found = pipeline.segment(number, found->segment.end);
    return found;
}

// Steps forward to the segment holding `bit`; a bit equal to a segment's end belongs to the next.
// Beyond the data it returns the last segment, so callers compare `start` themselves.
const Segment& Reader::whole_segment_at(std::uint64_t bit) {
    for (;;) {
        entry = whole_entry(index);
        const Segment& segment = entry->segment;
        if (bit < segment.end || segment.last) return segment;
        ++index;
        entry.reset();
        pipeline.release(index);
    }
}

// Returns the byte, -1 at the end of the data or -2 after a read error. Offsets must not lie
// before the current segment, as passed segments are released.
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
        // The error counts only once the bytes read before it are used up.
        if (segment.last) return segment.read_error != 0 ? -2 : -1;
        ++index;
        entry.reset();
        pipeline.release(index);
    }
}

// Unlike whole_segment_at(), may return a segment that is still growing, so that strict reading
// can hand over to libbz2 without waiting for its end.
const Segment& Reader::segment_at(std::uint64_t bit) {
    for (;;) {
        if (!entry) entry = pipeline.segment(index);
        const Segment& segment = entry->segment;
        if (entry->provisional) {
            // Whether a magic begins at `bit` is known once its bits are in:
            // the splitter would have cut there. A block waits to be whole.
            const bool here = segment.start == bit;
            // For bit 800 with no block starting there, data up to bit 848 is enough to know.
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
