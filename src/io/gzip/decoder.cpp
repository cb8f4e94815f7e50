#include "io/gzip/decoder.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "io/exception.h"
#include "io/gzip/format.h"
#include "io/unit_decoder.h"
#include "system/exception.h"

namespace IO {
namespace gzip {

namespace {

constexpr std::size_t read_size = std::size_t{256} << 10;
// Decoded bytes per isal_inflate call: large enough that its per-call cost
// vanishes, small enough to stay in cache.
constexpr std::size_t output_chunk = std::size_t{256} << 10;
constexpr std::size_t hold_limit = Unit_decoder::hold_limit;
// Salvage: a candidate header longer than this is no header (its name or
// comment would otherwise be searched to the end of the data).
constexpr std::size_t candidate_header_limit = std::size_t{1} << 20;

constexpr unsigned header_size = 10;
constexpr unsigned trailer_size = 8;
constexpr unsigned char flag_hcrc = 2, flag_extra = 4, flag_name = 8, flag_comment = 16;
constexpr unsigned char reserved_flags = 0xe0;

std::uint32_t little_endian(const unsigned char* bytes) noexcept {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

const char* deflate_error(int status) noexcept {
    switch (status) {
        case ISAL_INVALID_BLOCK:
            return "invalid deflate block";
        case ISAL_INVALID_SYMBOL:
            return "invalid deflate symbol";
        case ISAL_INVALID_LOOKBACK:
            return "invalid lookback distance";
        default:
            return "invalid deflate data";
    }
}

}  // namespace

struct Decoder::Damage {
    Kind kind;
    std::string text;
    int code;
};

namespace {

// What spans in flight may hold, stored and decoded bytes together.
constexpr std::size_t spans_in_flight = std::size_t{32} << 20;
constexpr std::size_t window_size = std::size_t{32} << 10;

// ISA-L's state past its calls: these fields are public in its header but
// described only there. Whatever they tell is checked by a decoding before
// it counts (a span must end where the index says, a block start found for
// an index is resumed at and decoded again), so that a change in ISA-L
// costs speed, never a wrong answer.
namespace isal_state {

// Decoding starts with the `bits` (1 to 7) high bits of `byte`.
void prime(inflate_state& state, unsigned bits, unsigned char byte) noexcept {
    state.read_in = byte >> (8 - bits);
    state.read_in_length = static_cast<std::int32_t>(bits);
}

// After a call stopped for want of input: how many of the bits handed to it
// come after the start of the block it stands at, or -1 when it stands
// inside one. Bits loaded and not used wait in read_in (read_in_length of
// them); a header cut short by the input's end waits whole in tmp_in_buffer
// (tmp_in_size bytes), read_in as it was at the header's start.
std::int64_t bits_after_block_start(const inflate_state& state) noexcept {
    if (state.block_state != ISAL_BLOCK_NEW_HDR && state.block_state != ISAL_BLOCK_HDR) return -1;
    return std::int64_t{8} * state.tmp_in_size + state.read_in_length;
}

// Inside a stored block: how many stored bytes after those handed to it the
// block still holds (0 elsewhere).
std::uint64_t stored_block_left(const inflate_state& state) noexcept {
    if (state.block_state != ISAL_BLOCK_TYPE0 || state.read_in_length % 8 != 0) return 0;
    const std::int64_t left = std::int64_t{state.type0_block_len} - state.read_in_length / 8;
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// At the deflate data's end: the whole bytes read past it.
std::size_t bytes_past_end(const inflate_state& state) noexcept {
    return static_cast<std::size_t>(state.read_in_length / 8);
}

}  // namespace isal_state

// Decodes `length` stored bytes (from from.first_byte() on) as a reading
// resumed at `from` with `window`, into `out` (`room` bytes, used again and
// again when fewer than `size` + 1): true when exactly `size` bytes come
// out and decoding stops at the start of a block `to_bits` bits before the
// stored bytes' end, or (`to_bits` -1) at the deflate data's end. `crc`:
// of the bytes decoded.
bool decode_stretch(inflate_state& state, const Resume_point& from, const std::string& window,
                    const unsigned char* stored, std::size_t length, unsigned char* out,
                    std::size_t room, std::size_t size, int to_bits, std::uint32_t& crc) {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR;
    if (!window.empty() &&
        isal_inflate_set_dict(&state,
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(window.data())),
                              static_cast<std::uint32_t>(window.size())) != COMP_OK)
        return false;
    std::size_t first = 0;
    if (from.bits > 0) {
        if (length == 0) return false;
        isal_state::prime(state, from.bits, stored[0]);
        first = 1;
    }
    state.next_in = const_cast<unsigned char*>(stored) + first;
    state.avail_in = static_cast<std::uint32_t>(length - first);
    // One byte more than the stretch holds: one that decodes past its end
    // does not count.
    std::size_t produced = 0;
    int status = ISAL_DECOMP_OK;
    do {
        state.next_out = out + (room > size ? produced : 0);
        state.avail_out = static_cast<std::uint32_t>(std::min(room, size + 1 - produced));
        const std::uint32_t offered = state.avail_out;
        status = isal_inflate(&state);
        produced += offered - state.avail_out;
    } while (status == ISAL_DECOMP_OK && state.avail_out == 0 && produced <= size &&
             state.block_state != ISAL_BLOCK_FINISH);
    if (status != ISAL_DECOMP_OK || state.avail_in != 0 || produced != size) return false;
    crc = state.crc;
    if (to_bits < 0) return state.block_state == ISAL_BLOCK_FINISH && state.read_in_length < 8;
    return isal_state::bits_after_block_start(state) == to_bits;
}

bool unpack_window(const std::string& packed, std::uint64_t member_size, std::string& window) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(window_size, member_size));
    window.assign(size, '\0');
    uLongf unpacked = static_cast<uLongf>(size);
    return size == 0 || (::uncompress(reinterpret_cast<Bytef*>(&window[0]), &unpacked,
                                      reinterpret_cast<const Bytef*>(packed.data()),
                                      static_cast<uLong>(packed.size())) == Z_OK &&
                         unpacked == size);
}

}  // namespace

// The stored bytes from one checkpoint to the next, decoded on a thread.
struct Decoder::Span {
    const Resume_point* from = nullptr;
    const Resume_point* to = nullptr;
    std::vector<unsigned char> stored;  // from from->first_byte() to to->stored
    // What it decoded, released: handed over whole when the reader has
    // taken all it held before.
    Held_output decoded;
    std::size_t size = 0;  // to->decoded - from->decoded
    std::uint32_t crc = 0;
    bool ok = false;
    bool done = false;
    std::size_t cost() const noexcept { return stored.size() + size; }
};

struct Decoder::Span_worker {
    std::unique_ptr<inflate_state> state{new inflate_state};
    std::string window;

    void operator()(Span& span) {
        try {
            unsigned char* to = span.decoded.space(span.size + 1);
            if (!unpack_window(span.from->window, span.from->member_size, window)) return;
            // At the next block's header, with only its bits that share the
            // span's last byte read.
            if (!decode_stretch(*state, *span.from, window, span.stored.data(), span.stored.size(),
                                to, span.size + 1, span.size, static_cast<int>(span.to->bits),
                                span.crc))
                return;
            span.decoded.commit(span.size);
            span.decoded.release();
            span.ok = true;
        } catch (const std::bad_alloc&) {
            // Decoded again by the reader, which meets the failure itself.
        }
    }
    std::size_t memory() const noexcept { return 0; }
    void release() noexcept {}
};

namespace {

// Near a place wanted, calls end at multiples of `seek_step` stored bytes
// in the whole data (and at a stored block's end): a header of more bytes
// is always met cut short. They begin `seek_lead` decoded bytes before it,
// more than the 64 bits ISA-L reads ahead can decode to, so that no block
// start past it has been passed. A search that meets no block start in
// `seek_give_up` stored bytes (blocks of fixed codes hide their 3-bit
// headers) gives up for `seek_pause` decoded bytes.
constexpr std::uint64_t seek_step = 32;
constexpr std::uint64_t seek_lead = std::uint64_t{16} << 10;
constexpr std::uint64_t seek_give_up = std::uint64_t{256} << 10;
constexpr std::uint64_t seek_pause = std::uint64_t{4} << 20;
// Stored bytes before a call's end that a block start it finds may lie at.
constexpr std::uint64_t header_reach = ISAL_DEF_MAX_HDR_SIZE + 8;

}  // namespace

// The search for places inside members (offsets are the decoder's own but
// where said).
struct Decoder::Seek {
    bool stepping = false;
    std::uint64_t floor = 0;  // decoded offset before which none is looked for
    std::uint64_t searched =
        0;  // stored offset of the last block start met, or of the search's start
    std::uint64_t last_start = 0;  // its bit, +1 (0: none)
    std::uint64_t stored_end = 0;  // in the whole data: where the stored block met ends (0: none)
    std::string recent;            // the member's last decoded bytes, near a place wanted
    bool found = false;
    Resume_point candidate;  // the first block start at or past the place wanted, to verify
    inflate_state check;     // verifies it
    std::unique_ptr<unsigned char[]> scratch{new unsigned char[output_chunk]};
};

Decoder::Decoder(Byte_source& source, const std::string& name)
    : name(name), input(source, read_size), state(new inflate_state), base(source.get_offset()) {
    isal_inflate_init(state.get());
}

Decoder::~Decoder() {
    // Spans still decoding point at the checkpoints.
    pool.reset();
}

bool Decoder::set_salvage(bool deliver_unverified) noexcept {
    salvage = true;
    unverified = deliver_unverified;
    hold = true;
    return true;
}

void Decoder::fail(std::size_t got, std::size_t length, const std::string& text, int code) {
    finished = true;
    const std::string description =
        short_read_text(got, length) + ". Error gz: " + text + " (" + std::to_string(code) + ")";
    if (code == Z_OK) throw data_end("IO::gzip::File::read()", description);
    throw System::exception("IO::gzip::File::read()", "IO error", description);
}

void Decoder::damage(Kind kind, const std::string& text, int code) {
    throw Damage{kind, name + ": " + text, code};
}

void Decoder::drop_used() noexcept {
    std::size_t keep = cursor;
    // Salvage keeps a held member's stored bytes, to look for a member
    // header inside them should the member fail.
    if (salvage && holding && phase != Phase::scanning && member_start >= input.get_consumed() &&
        offset_of(cursor) - member_start < hold_limit)
        keep = index_of(member_start);
    // A search keeps the stored bytes of the block start to verify, or of
    // one the next call may find.
    if (seek && seek->stepping) {
        const std::uint64_t at = offset_of(cursor);
        const std::uint64_t from =
            seek->found ? seek->candidate.first_byte() : at - std::min(at, header_reach);
        keep = std::min(keep, index_of(std::max(from, input.get_consumed())));
    }
    input.consume(keep);
    cursor -= keep;
}

bool Decoder::fill() {
    drop_used();
    return input.fill();
}

bool Decoder::have(std::size_t count) {
    // fill() rather than gather(): reads stay whole, not the rest of the buffer.
    while (input.size() - cursor < count)
        if (!fill()) return false;
    return true;
}

void Decoder::release() noexcept {
    output.release();
    released_at = offset_of(cursor);
    if (gap_open && !gap_ready) {
        gap.to = member_start;
        gap.record_start = true;
        gap_ready = true;
    }
}

void Decoder::start_member() {
    holding = true;
    member_start = offset_of(cursor);
    update_position();
    prefix_crc = 0;
    prefix_size = 0;
    if (listener != nullptr && !salvage)
        listener->unit_start(member_start, handed_out + output.ready() + output.held());
    const std::size_t limit = salvage ? candidate_header_limit : SIZE_MAX;
    // At least `count` bytes of the header at hand; else the data ended
    // inside it, or (salvage) the header is too long to be one.
    const auto need = [&](std::size_t count) {
        if (count > limit) damage(Kind::header, "header too long", Z_DATA_ERROR);
        if (!have(count)) damage(Kind::cut, "unexpected end of file", Z_BUF_ERROR);
        return input.data() + cursor;
    };
    have(header_size);
    const std::size_t at_hand = std::min<std::size_t>(input.size() - cursor, header_size);
    const unsigned char* header = input.data() + cursor;
    if (at_hand == 0) {
        if (any_member || gap_open) return end_data();
        // Empty data is not gzip.
        damage(Kind::not_a_member, "not in gzip format", Z_DATA_ERROR);
    }
    if (header[0] != magic[0] || (at_hand > 1 && header[1] != magic[1]))
        damage(
            Kind::not_a_member,
            any_member ? "bytes after the last member that are not a member" : "not in gzip format",
            Z_DATA_ERROR);
    if (at_hand > 2 && header[2] != Z_DEFLATED)
        damage(Kind::header, "unknown compression method", Z_DATA_ERROR);
    if (at_hand > 3 && (header[3] & reserved_flags) != 0)
        damage(Kind::header, "unknown header flags set", Z_DATA_ERROR);
    const unsigned char flags = need(header_size)[3];
    std::size_t size = header_size;
    if (flags & flag_extra) {
        const unsigned char* extra = need(size + 2) + size;
        size += 2 + (std::size_t{extra[0]} | std::size_t{extra[1]} << 8);
        need(size);
    }
    for (const unsigned char flag : {flag_name, flag_comment}) {
        if ((flags & flag) == 0) continue;
        // A zero ends the field.
        for (;;) {
            const unsigned char* bytes = need(size + 1);
            const void* zero = std::memchr(bytes + size, 0, input.size() - cursor - size);
            if (zero != nullptr) {
                size =
                    static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - bytes) + 1;
                break;
            }
            size = input.size() - cursor;
        }
    }
    if (flags & flag_hcrc) {
        const unsigned char* bytes = need(size + 2);
        const uLong crc = crc32(0, bytes, static_cast<uInt>(size));
        if ((crc & 0xffff) != (unsigned{bytes[size]} | unsigned{bytes[size + 1]} << 8))
            damage(Kind::header, "header crc mismatch", Z_DATA_ERROR);
        size += 2;
    }
    cursor += size;
    update_position();
    isal_inflate_reset(state.get());
    state->crc_flag = ISAL_GZIP_NO_HDR;
    member_size = 0;
    output_full = false;
    phase = Phase::deflate;
    if (seek) {
        seek->recent.clear();
        seek->last_start = 0;
    }
    if (threads > 1 && !checkpoints.empty() && !hold && !salvage && !any_member &&
        handed_out + output.ready() + output.held() == 0 &&
        checkpoints.front().first_byte() > offset_of(cursor)) {
        try {
            pool = std::make_unique<Unit_pool<Span, Span_worker>>(threads, 0);
        } catch (const std::system_error&) {
            return;
        }
        drop_used();
        first_span = Resume_point{};
        first_span.stored = offset_of(cursor);
        first_span.inside = true;
        // The stored bytes of every span not delivered stay for leave_spans().
        input.mark();
        phase = Phase::spans;
    }
}

void Decoder::set_checkpoints(std::vector<Resume_point> points) {
    // Those inside the first member, each after the last, a span apart that
    // the memory bound allows.
    std::uint64_t stored = 0, decoded = 0;
    std::size_t usable = 0;
    for (const Resume_point& point : points) {
        if (!point.inside || point.bits > 7 || point.member_size != point.decoded ||
            point.first_byte() <= stored || point.decoded <= decoded ||
            point.decoded - decoded > spans_in_flight / 2)
            break;
        stored = point.stored;
        decoded = point.decoded;
        ++usable;
    }
    points.resize(usable);
    checkpoints = std::move(points);
}

bool Decoder::queue_span() {
    const Resume_point& from = spans_queued == 0 ? first_span : checkpoints[spans_queued - 1];
    const Resume_point& to = checkpoints[spans_queued];
    auto span = std::make_shared<Span>();
    span->from = &from;
    span->to = &to;
    span->size = static_cast<std::size_t>(to.decoded - from.decoded);
    // The room of a span delivered, rather than fresh pages.
    span->decoded.swap(spare);
    const auto length = static_cast<std::size_t>(to.stored - from.first_byte());
    span->stored.reserve(length);
    while (span->stored.size() < length) {
        if (cursor == input.size() && !fill()) return false;
        const std::size_t taken = std::min(length - span->stored.size(), input.size() - cursor);
        span->stored.insert(span->stored.end(), input.data() + cursor,
                            input.data() + cursor + taken);
        cursor += taken;
    }
    // The next span begins with the bits of this one's last byte it leaves.
    if (to.bits > 0) --cursor;
    const std::size_t cost = span->cost();
    pool->push(std::move(span), cost);
    ++spans_queued;
    return true;
}

void Decoder::take_span() {
    while (spans_queued < checkpoints.size() &&
           (pool->empty() || pool->in_flight() + (pool->jobs().back()->cost()) <= spans_in_flight))
        if (!queue_span()) break;
    if (pool->empty()) return leave_spans();
    const std::shared_ptr<Span> span = pool->wait_oldest();
    // Its window must be what the spans before it and it decoded.
    if (!span->ok || !unpack_window(span->to->window, span->to->member_size, window))
        return leave_spans();
    std::size_t size = 0;
    const unsigned char* decoded = span->decoded.committed(size);
    const std::size_t own = std::min(window.size(), span->size);
    const std::size_t before = window.size() - own;
    if (before > recent.size() ||
        std::memcmp(window.data(), recent.data() + recent.size() - before, before) != 0 ||
        std::memcmp(window.data() + before, decoded + span->size - own, own) != 0)
        return leave_spans();
    recent.swap(window);
    if (output.ready() == 0 && output.held() == 0) {
        // Nothing the reader has not taken: the span's pages become the output.
        output.swap(span->decoded);
    } else {
        std::memcpy(output.space(span->size), decoded, span->size);
        output.commit(span->size);
    }
    spans_crc = spans_taken == 0 ? span->crc
                                 : static_cast<std::uint32_t>(crc32_combine(
                                       spans_crc, span->crc, static_cast<z_off_t>(span->size)));
    member_size += span->size;
    ++spans_taken;
    pool->pop_oldest(span->cost());
    spare.swap(span->decoded);
    input.move_mark(span->to->first_byte());
    position.store(span->to->first_byte(), std::memory_order_relaxed);
    release();
    if (spans_taken == checkpoints.size()) leave_spans();
}

void Decoder::leave_spans() {
    pool->clear();
    input.rewind();
    input.unmark();
    cursor = 0;
    Resume_point from = spans_taken == 0 ? first_span : checkpoints[spans_taken - 1];
    // The last span delivered ended with this window, checked.
    from.window.swap(recent);
    from.crc = spans_crc;
    from.member_size = member_size;
    const bool started = resume_inside(from);
    pool.reset();
    if (!started) damage(Kind::cut, "unexpected end of file", Z_BUF_ERROR);
}

void Decoder::inflate_some() {
    // Bits ISA-L holds may still decode into the room the last call lacked.
    if (cursor == input.size() && !fill() && !output_full)
        damage(Kind::cut, "unexpected end of file", Z_BUF_ERROR);
    std::size_t offer = std::min<std::size_t>(input.size() - cursor, UINT32_MAX);
    std::size_t room = output_chunk;
    const bool seeking = limit_call(offer, room);
    state->next_in = const_cast<std::uint8_t*>(input.data() + cursor);
    state->avail_in = static_cast<std::uint32_t>(offer);
    unsigned char* const decoded = output.space(room);
    state->next_out = decoded;
    state->avail_out = static_cast<std::uint32_t>(room);
    const std::uint32_t offered = state->avail_in;
    const int status = isal_inflate(state.get());
    const std::size_t produced = room - state->avail_out;
    member_size += produced;
    output_full = state->avail_out == 0;
    cursor = static_cast<std::size_t>(state->next_in - input.data());
    update_position();
    const bool ended = status == ISAL_DECOMP_OK && state->block_state == ISAL_BLOCK_FINISH;
    // Strict reading fails the request that needs a member's last byte when
    // the member's check fails, as zlib's reading did.
    withheld = !salvage && ended && produced > 0;
    output.commit(produced - (withheld ? 1 : 0));
    // The second test guards against a call that would be repeated forever.
    if (status != ISAL_DECOMP_OK ||
        (produced == 0 && offered > 0 && state->avail_in == offered && !ended)) {
        if (salvage) damage(Kind::deflate, deflate_error(status), status);
        // Strict reading delivers what decoded before the damage first.
        release();
        deferred.reset(new Damage{Kind::deflate, name + ": " + deflate_error(status), status});
        return;
    }
    // Whole bytes ISA-L read ahead of the deflate data's end belong to the
    // trailer.
    if (ended) cursor -= isal_state::bytes_past_end(*state);
    if (seeking) look(decoded, produced, ended);
    if (ended) {
        phase = Phase::trailer;
        // Salvage holds the last stretch of a member until its check.
        if (!hold) release();
        return;
    }
    // What follows a block start to verify waits for the listener to hear
    // of it first.
    if (seek && seek->found) return;
    // Salvage holds a member until it grows past the hold limit.
    if (!hold || !holding || output.held() > hold_limit) {
        holding = false;
        release();
    }
}

std::uint32_t Decoder::member_crc() const noexcept {
    if (prefix_size == 0) return state->crc;
    return static_cast<std::uint32_t>(
        crc32_combine(prefix_crc, state->crc, static_cast<z_off_t>(member_size - prefix_size)));
}

bool Decoder::limit_call(std::size_t& offer, std::size_t& room) {
    if (listener == nullptr || salvage) return false;
    const std::uint64_t wanted = listener->wanted_from();
    if (wanted == Unit_listener::no_place) return false;
    if (!seek) seek = std::make_unique<Seek>();
    Seek& search = *seek;
    const std::uint64_t target = std::max(wanted, search.floor);
    const std::uint64_t at = decoded_offset();
    if (!search.found && at + seek_lead < target) {
        // At full speed up to the lead.
        search.stepping = false;
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, target - seek_lead - at));
        return true;
    }
    if (!search.stepping) {
        search.stepping = true;
        search.searched = offset_of(cursor);
    }
    const std::uint64_t stored = base + offset_of(cursor);
    std::uint64_t end = (stored / seek_step + 1) * seek_step;
    // No block starts inside a stored block.
    if (search.stored_end > stored) end = search.stored_end;
    offer = static_cast<std::size_t>(std::min<std::uint64_t>(offer, end - stored));
    return true;
}

void Decoder::look(const unsigned char* decoded, std::size_t produced, bool ended) {
    Seek& search = *seek;
    const std::uint64_t at = decoded_offset();
    // The window of a block start to come.
    if (search.stepping ||
        at + seek_lead + window_size >= std::max(listener->wanted_from(), search.floor)) {
        if (produced >= window_size) {
            search.recent.assign(reinterpret_cast<const char*>(decoded + produced - window_size),
                                 window_size);
        } else {
            search.recent.append(reinterpret_cast<const char*>(decoded), produced);
            if (search.recent.size() > 2 * window_size)
                search.recent.erase(0, search.recent.size() - window_size);
        }
    } else {
        search.recent.clear();
    }
    search.stored_end = 0;
    if (!search.stepping) return;
    if (ended) {
        if (search.found &&
            verify(search.candidate, offset_of(cursor), -1, member_size, member_crc()))
            listener->resume_point(std::move(search.candidate));
        search.found = false;
        return;
    }
    // Stopped where the input ended, not for room.
    if (output_full) return;
    const std::int64_t after = isal_state::bits_after_block_start(*state);
    const std::uint64_t bit =
        after < 0 ? 0 : 8 * offset_of(cursor) - static_cast<std::uint64_t>(after);
    // Inside a block, or at the start met before.
    if (after < 0 || bit + 1 == search.last_start) {
        const std::uint64_t left = isal_state::stored_block_left(*state);
        if (left > 0) search.stored_end = base + offset_of(cursor) + left;
        // Or what it holds back (ISA-L's block of long matches).
        if (search.found && at - search.candidate.decoded > hold_limit) search.found = false;
        if (offset_of(cursor) - search.searched > seek_give_up) {
            search.stepping = false;
            search.found = false;
            search.floor = at + seek_pause;
        }
        return;
    }
    search.last_start = bit + 1;
    search.searched = bit / 8;
    // The member's first block starts where the member does.
    if (member_size == 0) return;
    Resume_point point;
    point.inside = true;
    point.stored = (bit + 7) / 8;
    point.bits = static_cast<unsigned>(point.stored * 8 - bit);
    point.decoded = at;
    point.crc = member_crc();
    point.member_size = member_size;
    if (search.found) {
        if (verify(search.candidate, point.stored, static_cast<int>(point.bits), member_size,
                   point.crc))
            listener->resume_point(std::move(search.candidate));
        search.found = false;
    }
    if (at < std::max(listener->wanted_from(), search.floor)) return;
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(window_size, member_size));
    if (search.recent.size() < kept) return;
    point.window.assign(search.recent, search.recent.size() - kept, kept);
    search.candidate = std::move(point);
    search.found = true;
}

bool Decoder::verify(const Resume_point& from, std::uint64_t to, int to_bits, std::uint64_t size,
                     std::uint32_t crc) {
    if (from.first_byte() < input.get_consumed() || to < from.first_byte() ||
        to > offset_of(input.size()))
        return false;
    const std::uint64_t length = size - from.member_size;
    std::uint32_t stretch = 0;
    return decode_stretch(seek->check, from, from.window,
                          input.data() + index_of(from.first_byte()),
                          static_cast<std::size_t>(to - from.first_byte()), seek->scratch.get(),
                          output_chunk, static_cast<std::size_t>(length), to_bits, stretch) &&
           static_cast<std::uint32_t>(
               crc32_combine(from.crc, stretch, static_cast<z_off_t>(length))) == crc;
}

void Decoder::check_trailer() {
    if (!have(trailer_size)) {
        // zlib's reading delivered a member's bytes before finding its
        // trailer cut.
        if (withheld) {
            output.commit(1);
            withheld = false;
            return release();
        }
        damage(Kind::cut, "unexpected end of file", Z_BUF_ERROR);
    }
    const unsigned char* trailer = input.data() + cursor;
    if (little_endian(trailer) != member_crc())
        damage(Kind::crc, "incorrect data check", Z_DATA_ERROR);
    if (little_endian(trailer + 4) != static_cast<std::uint32_t>(member_size))
        damage(Kind::length, "incorrect length check", Z_DATA_ERROR);
    cursor += trailer_size;
    update_position();
    any_member = true;
    phase = Phase::between;
    if (withheld) output.commit(1);
    withheld = false;
    release();
}

void Decoder::scan() {
    for (;;) {
        const unsigned char* bytes = input.data();
        const std::size_t size = input.size();
        // A candidate: the magic, deflate, and no reserved flag.
        while (cursor + 4 <= size) {
            const void* found = std::memchr(bytes + cursor, magic[0], size - 3 - cursor);
            if (found == nullptr) {
                cursor = size - 3;
                break;
            }
            cursor = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes);
            if (bytes[cursor + 1] == magic[1] && bytes[cursor + 2] == Z_DEFLATED &&
                (bytes[cursor + 3] & reserved_flags) == 0) {
                update_position();
                phase = Phase::between;
                return;
            }
            ++cursor;
        }
        update_position();
        if (!fill()) {
            // Fewer than a candidate's first bytes are left.
            cursor = input.size();
            return end_data();
        }
    }
}

void Decoder::end_data() noexcept {
    update_position();
    phase = Phase::ended;
    if (gap_open && !gap_ready) {
        gap.to = offset_of(cursor);
        gap.record_start = false;
        gap_ready = true;
    }
}

void Decoder::resume(Kind kind) {
    // Only the failure that opens a gap comes before it: later ones are met
    // while take_gap() looks for its end.
    const bool opens = !gap_open;
    if (!gap_open) {
        gap_open = true;
        gap_ready = false;
        gap = Gap{};
        gap.from = released_at;
        gap_kind = kind;
        gap_after_member = any_member;
    }
    const std::size_t held = output.held();
    gap.unverified += held;
    if (unverified && opens && held > 0) {
        // After what reads took and what waits to be taken.
        if (unverified_from == no_unverified) unverified_from = handed_out + output.ready();
        output.release();
    } else {
        output.discard();
    }
    // Inside a held member's stored bytes, or else from the damage on.
    const std::uint64_t from = std::max({member_start + 1, released_at, input.get_consumed()});
    cursor = std::min(index_of(from), input.size());
    phase = Phase::scanning;
}

void Decoder::advance() {
    if (deferred) throw *deferred;
    try {
        switch (phase) {
            case Phase::between:
                start_member();
                break;
            case Phase::deflate:
                inflate_some();
                break;
            case Phase::trailer:
                check_trailer();
                break;
            case Phase::scanning:
                scan();
                break;
            case Phase::ended:
                break;
            case Phase::spans:
                take_span();
                break;
        }
    } catch (const Damage& failure) {
        if (!salvage) throw;
        resume(failure.kind);
    }
}

std::size_t Decoder::read(unsigned char* buffer, std::size_t length) {
    if (finished || length == 0) return 0;
    std::size_t got = 0;
    try {
        for (;;) {
            const std::size_t taken = output.take(buffer + got, length - got);
            got += taken;
            handed_out += taken;
            if (got == length) return length;
            if (salvage && (gap_open || phase == Phase::ended)) return got;
            if (phase == Phase::ended) {
                finished = true;
                if (got == 0) return 0;
                fail(got, length, "", Z_OK);
            }
            advance();
        }
    } catch (const Damage& failure) {
        // As zlib's reading did: data ending counts what this request had.
        fail(failure.kind == Kind::cut ? got : 0, length, failure.text, failure.code);
    } catch (const Read_failure& failure) {
        fail(0, length, name + ": " + std::strerror(failure.error_number), Z_ERRNO);
    } catch (...) {
        // No memory: the object stays finished.
        finished = true;
        throw;
    }
}

bool Decoder::resume_inside(const Resume_point& point) {
    unsigned char first = 0;
    if (point.bits > 0) {
        if (!have(1)) return false;
        first = input.data()[cursor];
        ++cursor;
    }
    isal_inflate_reset(state.get());
    state->crc_flag = ISAL_GZIP_NO_HDR;
    if (!point.window.empty() &&
        isal_inflate_set_dict(
            state.get(), reinterpret_cast<std::uint8_t*>(const_cast<char*>(point.window.data())),
            static_cast<std::uint32_t>(point.window.size())) != COMP_OK)
        return false;
    if (point.bits > 0) isal_state::prime(*state, point.bits, first);
    if (listener != nullptr && !salvage && listener->wanted_from() != Unit_listener::no_place) {
        if (!seek) seek = std::make_unique<Seek>();
        seek->recent = point.window;
        seek->last_start = 0;
        seek->found = false;
    }
    member_start = offset_of(cursor);
    member_size = point.member_size;
    prefix_crc = point.crc;
    prefix_size = point.member_size;
    holding = false;
    output_full = false;
    any_member = true;
    phase = Phase::deflate;
    update_position();
    return true;
}

bool Decoder::take_gap(Gap& taken) {
    if (!gap_open) return false;
    while (!gap_ready) advance();
    const bool to_end = !gap.record_start;
    switch (gap_kind) {
        case Kind::not_a_member:
            gap.reason = !to_end            ? "bytes that are not a member"
                         : gap_after_member ? "bytes after the last member that are not a member"
                                            : "no gzip member";
            break;
        case Kind::header:
            gap.reason = "damaged member header";
            break;
        case Kind::deflate:
            gap.reason = "damaged deflate data";
            break;
        case Kind::cut:
            gap.reason = "data ends inside a member";
            break;
        case Kind::crc:
            gap.reason = "bad member CRC";
            break;
        case Kind::length:
            gap.reason = "bad member length";
            break;
    }
    taken = gap;
    gap_open = gap_ready = false;
    unverified_from = no_unverified;
    return true;
}

}  // namespace gzip
}  // namespace IO
