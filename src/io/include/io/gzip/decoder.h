#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/byte_source.h"
#include "io/decoder.h"
#include "io/held_output.h"
#include "io/source_buffer.h"
#include "io/unit_pool.h"

struct inflate_state;

namespace IO {
namespace gzip {

// gzip members back to back, each inflated with ISA-L and checked against
// its CRC32 and ISIZE. Every byte after the last member must begin another
// member: trailing bytes that do not are damage, as after a bzip2 stream.
// Data that does not begin with the magic (an empty file included) is
// damaged.
//
// Failures are thrown as System::exception("IO::gzip::File::read()", "IO
// error", "Cannot read the amount of data requested. Read <n>B out of <m>B
// requested. Error gz: <text> (<code>)"), where <text> is "<name>: " and what
// was wrong, and <n> the bytes delivered, 0 when the data was refused or
// reading failed. Data ending inside a request has the text "" and code 0.
// The texts and codes of damage are zlib's where they mean the same
// ("unexpected end of file" -5, "incorrect data check" -3, ...); damage
// inside the deflate data has ISA-L's meaning and number ("invalid deflate
// block" -1, "invalid deflate symbol" -2, "invalid lookback distance" -3).
//
// Strict reading delivers a member's bytes as they decode (gzip checks only
// whole members, which may be the whole file); as with zlib, the request
// that needs a member's last byte fails when its check fails, and one that
// reaches damage inside the deflate data fails, and <n> counts what a request
// had only when the data ended inside it.
//
// Salvage mode: a member of at most Unit_decoder::hold_limit decoded bytes
// is held until its checks passed; a larger one is delivered as it decodes
// but for its last stretch. After damage, decoding resumes at the next
// member header (1f 8b 08, no reserved flag) that decodes, searched from
// just after the failed member's start where its stored bytes are still
// held, else from where the damage was found. Gap reasons: "bad member CRC",
// "bad member length", "damaged deflate data", "damaged member header", "data
// ends inside a member", "bytes that are not a member", "bytes after the last
// member that are not a member", "no gzip member" (nothing but such bytes).
// With unverified delivery the held output of the member whose failure opens
// a gap is delivered just before it rather than dropped.
//
// With threads and checkpoints (set_checkpoints()), the first member is
// decoded from its start and from each checkpoint at once, each span on
// its own thread, up to 32 MiB of stored and decoded bytes in flight (a
// span over 32 MiB decoded ends the checkpoints used). A span counts only
// when it ends exactly at the next checkpoint's bit, with the decoded
// length and the window the index gives; else, and at the last checkpoint,
// decoding goes on here from the span's start as it would have without
// threads, so output and failures are the same. The member's CRC is the
// combination of its spans'.
//
// Following (set_follow()): members are held until their checks passed, as
// in salvage mode, and damage fails as in strict mode.
//
// With a listener that wants places inside members (an index being built:
// Unit_listener::wanted_from()), decoding near each place wanted goes a few
// stored bytes a call, each call ending at a multiple of that step in the
// whole data, and a call that ends inside a block's header tells where the
// block starts. The first block start at or past the place wanted is told
// once a second decoder, resumed there, decodes to the next block start
// found (or to the member's end) exactly as this one did: the same bytes,
// by length and CRC, and stops at the same bit. The same places are found
// whether decoding started at the data's start or at one of them.
class Decoder : public IO::Decoder {
public:
    // Reads `source`, which must outlive this object; `name` is the file as
    // messages name it.
    Decoder(Byte_source& source, const std::string& name);
    ~Decoder() override;

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    std::size_t read(unsigned char* buffer, std::size_t length) override;
    const unsigned char* view(std::size_t length) noexcept override {
        if (finished || salvage) return nullptr;
        const unsigned char* bytes = output.view(length);
        if (bytes != nullptr) handed_out += length;
        return bytes;
    }
    const unsigned char* peek(std::size_t& size) noexcept override {
        size = finished || salvage ? 0 : output.ready();
        return output.view(0);
    }
    // Stored bytes decoded or passed over so far.
    std::uint64_t get_input_offset() const noexcept override {
        return position.load(std::memory_order_relaxed);
    }
    bool set_salvage(bool deliver_unverified) noexcept override;
    // Members are held as in salvage mode.
    void set_follow() noexcept override { hold = true; }
    bool take_gap(Gap& gap) override;
    std::uint64_t get_unverified_from() const noexcept override { return unverified_from; }
    // Tells each member's start.
    bool set_unit_listener(Unit_listener* to) noexcept override {
        listener = to;
        return true;
    }
    // Goes on inside a member at a deflate block's start, ISA-L primed with
    // the window and the bits before it; the member's CRC32 and length are
    // checked at its end, the CRC combined with what came before.
    bool resume_inside(const Resume_point& point) override;
    void set_threads(unsigned count) noexcept override { threads = count; }
    void set_checkpoints(std::vector<Resume_point> points) override;

    struct Span;
    struct Span_worker;

private:
    struct Damage;
    struct Seek;
    enum class Phase { between, deflate, trailer, scanning, ended, spans };
    enum class Kind { not_a_member, header, deflate, cut, crc, length };

    // One step of decoding: a member's header, a stretch of its deflate
    // data, its trailer, or (salvage) the search for the next member header.
    // Damage throws Damage, which salvage mode turns into a gap.
    void advance();
    void start_member();
    void inflate_some();
    void check_trailer();
    void scan();
    void end_data() noexcept;
    // Spans: queues the next span's stored bytes; false when the data ends first.
    bool queue_span();
    void take_span();
    // Goes on here, from the start of the first span not delivered.
    void leave_spans();
    [[noreturn]] void damage(Kind kind, const std::string& text, int code);
    // Salvage mode, after damage: decoding goes on from the next candidate.
    void resume(Kind kind);
    void release() noexcept;
    // Drops the stored bytes no longer needed before reading more.
    void drop_used() noexcept;
    bool fill();
    // At least `count` stored bytes at the cursor; false when the data ends first.
    bool have(std::size_t count);
    std::size_t index_of(std::uint64_t offset) const noexcept {
        return static_cast<std::size_t>(offset - input.get_consumed());
    }
    std::uint64_t offset_of(std::size_t index) const noexcept {
        return input.get_consumed() + index;
    }
    void update_position() noexcept {
        position.store(offset_of(cursor), std::memory_order_relaxed);
    }
    // Decoded bytes of the data so far, the member's last byte included
    // while withheld.
    std::uint64_t decoded_offset() const noexcept {
        return handed_out + output.ready() + output.held();
    }
    // Of the member's decoded bytes so far.
    std::uint32_t member_crc() const noexcept;
    // Places inside members for the listener: limits the next call of
    // isal_inflate() near a place wanted (false: no place is wanted), and
    // looks at where it stopped.
    bool limit_call(std::size_t& offered, std::size_t& room);
    void look(const unsigned char* decoded, std::size_t produced, bool ended);
    // Whether a reading resumed at `from` decodes the held stored bytes up to
    // offset `to` to the member's size `size` and CRC `crc`, stopping at the
    // start of a block `to_bits` bits before `to` (-1: at the member's end).
    bool verify(const Resume_point& from, std::uint64_t to, int to_bits, std::uint64_t size,
                std::uint32_t crc);
    // Code Z_OK with an empty text: the data ended cleanly inside the request.
    [[noreturn]] void fail(std::size_t got, std::size_t length, const std::string& text, int code);

    std::string name;
    Source_buffer input;
    Held_output output;
    std::unique_ptr<inflate_state> state;
    Phase phase = Phase::between;
    std::size_t cursor = 0;          // into input.data(): where decoding stands
    std::uint64_t member_start = 0;  // stored offset of the current member's header
    std::uint64_t member_size = 0;   // decoded bytes of the current member
    std::uint64_t released_at = 0;   // stored offset up to which bytes were delivered
    bool any_member = false;         // a member started, so the data is gzip
    bool salvage = false;
    bool unverified = false;  // salvage delivers a failed member's held output
    std::uint64_t unverified_from = no_unverified;
    bool hold = false;                 // members held until their check: salvage mode, or following
    bool holding = true;               // no byte of the member delivered yet
    bool output_full = false;          // the last isal_inflate call ran out of room
    bool withheld = false;             // strict: the member's last byte awaits its check
    std::unique_ptr<Damage> deferred;  // strict: damage found past bytes still to deliver
    bool finished = false;             // strict: failed or ended, later reads give 0
    // Salvage: damage not yet reported as a gap.
    bool gap_open = false;
    bool gap_ready = false;
    Gap gap;
    Kind gap_kind = Kind::deflate;  // the first damage of the gap
    bool gap_after_member = false;  // a member passed before it
    std::atomic<std::uint64_t> position{0};
    Unit_listener* listener = nullptr;
    std::uint64_t handed_out = 0;   // decoded bytes the caller took (read() alone when salvaging)
    std::uint32_t prefix_crc = 0;   // of the member's bytes before a resumed start
    std::uint64_t prefix_size = 0;  // how many they were
    unsigned threads = 0;
    std::vector<Resume_point> checkpoints;  // windows compressed
    std::unique_ptr<Unit_pool<Span, Span_worker>> pool;
    Resume_point first_span;       // the first member's deflate data start
    std::size_t spans_queued = 0;  // spans handed to the pool
    std::size_t spans_taken = 0;   // spans delivered
    std::uint32_t spans_crc = 0;   // of the spans delivered
    std::string recent;            // their last 32 KiB, to check the next window against
    std::string window;            // unpacked
    Held_output spare;             // a delivered span's room for decoded bytes
    std::uint64_t base;            // the source's first byte's offset in the whole data
    std::unique_ptr<Seek> seek;    // places inside members, while a listener wants them
};

}  // namespace gzip
}  // namespace IO
