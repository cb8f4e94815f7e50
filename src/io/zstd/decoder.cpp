#include "io/zstd/decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "io/unit_mark.h"
#include "io/unit_pool.h"
#include "io/zstd/format.h"

namespace IO {
namespace zstd {

namespace {

// The frames read ahead, with what decodes them.
constexpr std::size_t read_ahead_limit = Unit_decoder::hold_limit / 2;
// A thread's decoder state (libzstd's context, about 100 KiB) and its stack.
constexpr std::size_t state_memory = std::size_t{256} << 10;
// Decoder state the threads keep between frames.
constexpr std::size_t kept_limit = std::size_t{16} << 20;
// The buffers of a job kept for the next frame.
constexpr std::size_t spare_limit = std::size_t{12} << 20;

const char* reason_of(ZSTD_ErrorCode code) noexcept {
    switch (code) {
        case ZSTD_error_checksum_wrong:
            return "bad frame checksum";
        case ZSTD_error_srcSize_wrong:
            return "data ends inside a frame";
        default:
            return "damaged frame";
    }
}

}  // namespace

struct Decoder::Context {
    ZSTD_DCtx* stream = ZSTD_createDCtx();
    ~Context() { ZSTD_freeDCtx(stream); }
};

namespace {

// One frame read whole, decoded by a worker to exactly its content size
// with every check it carries.
struct Job {
    std::vector<unsigned char> stored;
    Held_output decoded;   // swapped with the reader's once delivered
    std::size_t size = 0;  // the content size its header states
    std::uint64_t at = 0;  // where the frame starts in the stored bytes
    std::size_t cost = 0;  // what it holds while queued, as the pool counts it
    bool ok = false;
    bool done = false;
};

}  // namespace

namespace {

// A thread's decoder of whole frames. Without a context of its own (no
// memory), a frame is left undecoded for the caller's thread, whose failure
// is the one reported.
struct Frame_decoder {
    ZSTD_DCtx* context = nullptr;
    ~Frame_decoder() { ZSTD_freeDCtx(context); }

    std::size_t memory() const noexcept { return ZSTD_sizeof_DCtx(context); }
    void release() noexcept {
        ZSTD_freeDCtx(context);
        context = nullptr;
    }

    void operator()(Job& job) {
        if (context == nullptr) context = ZSTD_createDCtx();
        if (context == nullptr) return;
        const std::size_t size = ZSTD_decompressDCtx(context, job.decoded.space(job.size), job.size,
                                                     job.stored.data(), job.stored.size());
        job.ok = !ZSTD_isError(size) && size == job.size;
        if (job.ok) job.decoded.commit(size);
    }
};

}  // namespace

struct Decoder::Pool : Unit_pool<Job, Frame_decoder> {
    using Unit_pool::Unit_pool;
    // Jobs delivered, kept with their buffers: fresh ones for every frame
    // would cost a page fault for every page of them.
    std::vector<std::shared_ptr<Job>> spare;
};

Decoder::Decoder(Byte_source& source)
    : Unit_decoder(source, "IO::zstd::File::read()", "zstd",
                   "bytes after the last frame that are not a frame"),
      context(std::make_unique<Context>()) {
    if (context->stream == nullptr) throw std::bad_alloc();
}

Decoder::~Decoder() = default;

bool Decoder::advance() {
    if (threads > 0 && !pool) {
        try {
            pool = std::make_unique<Pool>(threads, kept_limit);
        } catch (const std::system_error&) {
            threads = 0;  // no thread to be had: decode on this one
        }
    }
    const std::size_t step = ZSTD_DStreamOutSize();
    for (;;) {
        if (pool) {
            // Queue the frames that can go ahead, then deliver the oldest; a
            // frame that cannot goes through the stream decoder once every
            // queued one was delivered, in order.
            if (!in_frame && queue_frame()) continue;
            if (!pool->empty()) {
                if (finish_frame() && output.ready() > 0) return true;
                continue;
            }
        }
        // libzstd may still hold output of what it consumed when it last
        // filled the space it had: it gets another call before more input.
        if (input.size() == 0 && !output_full && !input.fill()) {
            if (in_frame)
                fail("unexpected end of file", ZSTD_error_srcSize_wrong,
                     "data ends inside a frame");
            if (!started) fail("unexpected end of file", ZSTD_error_srcSize_wrong, "empty file");
            return false;
        }
        started = true;
        if (!in_frame && skip_mark()) continue;
        if (!in_frame) {
            begin_unit();
            unit_start(input.get_consumed());
            // A frame stated larger than the hold limit is delivered as it
            // decodes from its start, in steps that stay in the cache.
            const unsigned long long content = ZSTD_getFrameContentSize(input.data(), input.size());
            unheld = content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR &&
                     content > hold_limit;
            checksum_at = 0;
            // A frame of unknown size is not read ahead for it: it may be
            // larger than the hold limit.
            const bool known =
                content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR;
            const std::size_t stored = salvage && !unheld ? stored_size(known) : 0;
            if (stored > 0 && (input.data()[4] & 0x04) != 0)
                checksum_at = input.get_consumed() + stored - 4;
        }
        std::size_t given = input.size();
        if (checksum_at > input.get_consumed())
            given = static_cast<std::size_t>(
                std::min<std::uint64_t>(given, checksum_at - input.get_consumed()));
        ZSTD_inBuffer in{input.data(), given, 0};
        ZSTD_outBuffer out{output.space(step), step, 0};
        const std::size_t result = ZSTD_decompressStream(context->stream, &out, &in);
        input.consume(in.pos);
        output.commit(out.pos);
        if (ZSTD_isError(result)) {
            const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
            fail(ZSTD_getErrorName(result), static_cast<long>(code), reason_of(code),
                 !in_frame && code == ZSTD_error_prefix_unknown);
        }
        output_full = out.pos == out.size;
        if (result == 0) {
            // The frame ended and every check it carries passed.
            in_frame = false;
            output_full = false;
            streamed = false;
            deliver();
            if (output.ready() > 0) return true;
            continue;
        }
        in_frame = true;
        if (unheld || output.held() > hold_limit) {
            unheld = true;
            if (output.held() == 0) continue;
            deliver(false);
            return true;
        }
    }
}

bool Decoder::skip_mark() {
    constexpr std::size_t size = sizeof unit_mark::skippable;
    if (!input.gather(size) || std::memcmp(input.data(), unit_mark::skippable, size) != 0)
        return false;
    marked = true;
    input.consume(size);
    return true;
}

bool Decoder::queue_frame() {
    if (streamed) return false;
    // Marks between the frames queued keep the threads going.
    while (skip_mark()) {
    }
    // The header, then each block's header, gathered whole: the frame's
    // stored size without decoding it.
    if (!input.gather(6) || little_endian_32(input.data()) != frame_magic) return false;
    const unsigned descriptor = input.data()[4];
    const bool single_segment = (descriptor & 0x20) != 0;
    const unsigned content_field = descriptor >> 6;
    // A dictionary is not at hand: the stream decoder tells so.
    if ((descriptor & 0x03) != 0) return false;
    const std::size_t header =
        5 + (single_segment ? 0 : 1) +
        (content_field == 0 ? (single_segment ? 1 : 0) : 1u << content_field);
    if (!input.gather(header)) return false;
    const unsigned long long content = ZSTD_getFrameContentSize(input.data(), header);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
        content > hold_limit)
        return false;
    const auto decoded = static_cast<std::size_t>(content);
    // Enough frames ahead to keep every thread busy, within the read-ahead
    // limit (a larger frame goes alone); the stored bytes count once found.
    if (!pool->empty() &&
        (pool->size() > threads || pool->in_flight() + decoded + state_memory > read_ahead_limit))
        return false;
    const std::size_t stored = stored_size(true);
    if (stored == 0) return false;
    // The stored bytes (twice while the input keeps them for salvage), the
    // output, and the state of the thread decoding it.
    const std::size_t cost = stored * (salvage ? 2 : 1) + decoded + state_memory;
    if (!pool->empty() && pool->in_flight() + cost > read_ahead_limit) return false;
    if (stored > hold_limit || !input.gather(stored)) return false;

    std::shared_ptr<Job> job;
    if (pool->spare.empty()) {
        job = std::make_shared<Job>();
    } else {
        job = std::move(pool->spare.back());
        pool->spare.pop_back();
        job->ok = job->done = false;
    }
    // Room to spare: frames differ in size, and a vector grown by a few
    // bytes is a fresh mapping whose every page faults in again.
    if (job->stored.capacity() < stored) job->stored.reserve(stored + stored / 4);
    job->stored.assign(input.data(), input.data() + stored);
    job->size = decoded;
    job->at = input.get_consumed();
    job->cost = cost;
    if (pool->empty()) begin_unit();
    input.consume(stored);
    started = true;
    pool->push(std::move(job), cost);
    return true;
}

std::size_t Decoder::stored_size(bool gather) {
    const auto have = [&](std::size_t count) {
        return gather ? input.gather(count) : count <= input.size();
    };
    if (!have(6) || little_endian_32(input.data()) != frame_magic) return 0;
    const unsigned descriptor = input.data()[4];
    const bool single_segment = (descriptor & 0x20) != 0;
    const unsigned content_field = descriptor >> 6;
    std::size_t stored = 5 + (single_segment ? 0 : 1) +
                         (content_field == 0 ? (single_segment ? 1 : 0) : 1u << content_field) +
                         ((descriptor & 0x03) == 0 ? 0 : 1u << ((descriptor & 0x03) - 1));
    for (bool last = false; !last;) {
        if (stored > hold_limit || !have(stored + 3)) return 0;
        const unsigned char* block = input.data() + stored;
        const std::uint32_t word = static_cast<std::uint32_t>(block[0]) |
                                   static_cast<std::uint32_t>(block[1]) << 8 |
                                   static_cast<std::uint32_t>(block[2]) << 16;
        last = (word & 1) != 0;
        const unsigned type = (word >> 1) & 3;
        if (type == 3) return 0;
        stored += 3 + (type == 1 ? 1 : word >> 3);
    }
    if ((descriptor & 0x04) != 0) stored += 4;
    return stored;
}

bool Decoder::finish_frame() {
    std::shared_ptr<Job> job = pool->wait_oldest();
    if (!job->ok) {
        // Back to the frame's start, for the stream decoder, which tells
        // its failure: the input kept the frames queued when salvaging;
        // otherwise their copies go back before it.
        if (input.is_marked()) {
            input.rewind();
        } else {
            const auto& jobs = pool->jobs();
            for (auto queued = jobs.rbegin(); queued != jobs.rend(); ++queued)
                input.put_back((*queued)->stored.data(), (*queued)->stored.size());
        }
        pool->clear();
        streamed = true;
        return false;
    }
    unit_start(job->at);
    if (output.ready() == 0 && output.held() == 0) {
        output.swap(job->decoded);
    } else if (job->size > 0) {
        std::memcpy(output.space(job->size), job->decoded.held_bytes(), job->size);
        output.commit(job->size);
    }
    job->decoded.discard();
    deliver();
    pool->pop_oldest(job->cost);
    // One or two are enough to refill the queue as it drains, if their
    // buffers are no larger than the frames recpack writes.
    if (pool->spare.size() < 2 &&
        job->stored.capacity() + job->decoded.get_capacity() <= spare_limit)
        pool->spare.push_back(std::move(job));
    if (!pool->empty()) begin_unit_at(pool->oldest().at);
    return true;
}

void Decoder::resume() {
    if (pool) pool->clear();
    streamed = false;
    ZSTD_DCtx_reset(context->stream, ZSTD_reset_session_only);
    in_frame = false;
    output_full = false;
    started = true;
    if (marked) {
        resume_at_mark(unit_mark::skippable, sizeof unit_mark::skippable);
        return;
    }
    if (input.is_marked()) {
        // Search the failed frame again from its second byte: a damaged
        // size may have carried the decoder past the next frame's start.
        input.rewind();
        input.unmark();
        if (input.size() > 0) input.consume(1);
    }
    const bool found = find(4, 4, [](const unsigned char* at, std::size_t) {
        const std::uint32_t magic = little_endian_32(at);
        return magic == frame_magic || skippable_frame::is_magic(magic);
    });
    if (!found) return;
    // A mark met first: the file is marked, and a record begins here.
    constexpr std::size_t size = sizeof unit_mark::skippable;
    marked = input.gather(size) && std::memcmp(input.data(), unit_mark::skippable, size) == 0;
    resume_at(marked);
}

}  // namespace zstd
}  // namespace IO
