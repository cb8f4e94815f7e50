#include "io/xz/decoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "io/unit_mark.h"
#include "io/unit_pool.h"
#include "io/xz/format.h"

namespace IO {
namespace xz {

namespace {

// A thread's decoder state beside its dictionary, and its stack.
constexpr std::size_t state_memory = std::size_t{128} << 10;
// The blocks read ahead, with what decodes them.
constexpr std::size_t read_ahead_limit = Unit_decoder::hold_limit;
// Decoder state the threads keep between blocks.
constexpr std::size_t kept_limit = Unit_decoder::hold_limit;

const char* lzma_text(int code) {
    switch (code) {
        case LZMA_MEM_ERROR:
            return "cannot allocate memory";
        case LZMA_MEMLIMIT_ERROR:
            return "memory usage limit reached";
        case LZMA_FORMAT_ERROR:
            return "file format not recognized";
        case LZMA_OPTIONS_ERROR:
            return "unsupported options";
        case LZMA_DATA_ERROR:
            return "compressed data is corrupt";
        case LZMA_BUF_ERROR:
            return "unexpected end of input";
        case LZMA_UNSUPPORTED_CHECK:
            return "unsupported integrity check";
        default:
            return "internal error";
    }
}

// The next block add_block() listed in `blocks` from `at`, its sizes in
// the format's range; false at the end or where the list does not parse.
bool next_block(const std::string& blocks, std::size_t& at, lzma_vli& unpadded,
                lzma_vli& uncompressed) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(blocks.data());
    if (lzma_vli_decode(&unpadded, nullptr, bytes, &at, blocks.size()) != LZMA_OK ||
        lzma_vli_decode(&uncompressed, nullptr, bytes, &at, blocks.size()) != LZMA_OK)
        return false;
    // The smallest block: a header of 8 bytes, no data, no check.
    return unpadded >= 5 && unpadded <= (LZMA_VLI_MAX & ~lzma_vli{3});
}

}  // namespace

void add_block(std::string& blocks, std::uint64_t unpadded, std::uint64_t uncompressed) {
    std::uint8_t bytes[2 * LZMA_VLI_BYTES_MAX];
    std::size_t size = 0;
    // Sizes the stream's index check took: in range.
    (void)lzma_vli_encode(unpadded, nullptr, bytes, &size, sizeof bytes);
    (void)lzma_vli_encode(uncompressed, nullptr, bytes, &size, sizeof bytes);
    blocks.append(reinterpret_cast<const char*>(bytes), size);
}

std::optional<std::uint64_t> listed_size(const std::string& blocks) {
    std::uint64_t total = 0;
    lzma_vli unpadded = 0;
    lzma_vli uncompressed = 0;
    for (std::size_t at = 0; at < blocks.size();) {
        if (!next_block(blocks, at, unpadded, uncompressed)) return std::nullopt;
        total += (unpadded + 3) & ~lzma_vli{3};
        if (total > LZMA_VLI_MAX) return std::nullopt;
    }
    return total;
}

struct Decoder::Context {
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_stream_flags header{};
    lzma_index_hash* index = nullptr;
    lzma_filter filters[LZMA_FILTERS_MAX + 1]{};
    lzma_block block{};
    // Salvage mode: the index of a stream some blocks of which were passed
    // over, read without comparing it to the blocks.
    lzma_stream index_stream = LZMA_STREAM_INIT;
    lzma_index* index_found = nullptr;

    ~Context() {
        lzma_end(&stream);
        lzma_index_hash_end(index, nullptr);
        lzma_end(&index_stream);
        lzma_index_end(index_found, nullptr);
    }
};

// One block read whole: decoded by lzma_block_buffer_decode on a worker,
// which checks its check and both sizes.
struct Job {
    std::vector<unsigned char> stored;  // header, data, padding and check
    std::vector<unsigned char> decoded;
    lzma_check check;
    std::uint64_t at;  // where the block starts in the stored bytes
    std::size_t cost;  // what it holds while queued, as the pool counts it
    lzma_ret result = LZMA_OK;
    std::size_t produced = 0;  // bytes of `decoded` written, checked or not
    bool bad_check = false;    // it decoded to its size, then its check failed
    bool done = false;
};

namespace {

// A thread's block decoder, set up again for each block: liblzma keeps its
// dictionary when the next block's is the same size.
struct Block_decoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    std::size_t largest = 0;  // the most bytes a block decoded to
    ~Block_decoder() { lzma_end(&stream); }

    // liblzma counts the dictionary it reserved; no more of it is touched
    // than the largest block decoded.
    std::size_t memory() const noexcept {
        const auto reserved = static_cast<std::size_t>(lzma_memusage(&stream));
        return std::min(reserved, largest + state_memory);
    }
    void release() noexcept {
        lzma_end(&stream);
        stream = LZMA_STREAM_INIT;
        largest = 0;
    }

    void operator()(Job& job) {
        lzma_filter filters[LZMA_FILTERS_MAX + 1]{};
        lzma_block block{};
        block.version = 1;
        block.check = job.check;
        block.filters = filters;
        block.header_size = lzma_block_header_size_decode(job.stored[0]);
        job.result = lzma_block_header_decode(&block, nullptr, job.stored.data());
        if (job.result != LZMA_OK) return;
        job.result = lzma_block_decoder(&stream, &block);
        lzma_filters_free(filters, nullptr);
        if (job.result != LZMA_OK) return;
        stream.next_in = job.stored.data() + block.header_size;
        stream.avail_in = job.stored.size() - block.header_size;
        stream.next_out = job.decoded.data();
        stream.avail_out = job.decoded.size();
        // The end of the block is where its check and both sizes passed.
        job.result = lzma_code(&stream, LZMA_FINISH);
        job.produced = job.decoded.size() - stream.avail_out;
        largest = std::max(largest, job.decoded.size());
        job.bad_check = job.result == LZMA_DATA_ERROR && stream.avail_out == 0;
        if (job.result == LZMA_STREAM_END && stream.avail_in == 0 && stream.avail_out == 0)
            job.result = LZMA_OK;
        else if (job.result == LZMA_OK || job.result == LZMA_STREAM_END ||
                 job.result == LZMA_BUF_ERROR)
            job.result = LZMA_DATA_ERROR;
    }
};

}  // namespace

struct Decoder::Pool : Unit_pool<Job, Block_decoder> {
    using Unit_pool::Unit_pool;
};

Decoder::Decoder(Byte_source& source)
    : Unit_decoder(source, "IO::xz::File::read()", "xz",
                   "bytes after the last stream that are not a stream"),
      context(std::make_unique<Context>()) {}

Decoder::~Decoder() = default;

bool Decoder::queue_block() {
    if (!input.gather(1) || input.data()[0] == 0) return false;
    lzma_block& block = context->block;
    block = lzma_block{};
    block.version = 1;
    block.check = context->header.check;
    block.filters = context->filters;
    block.header_size = lzma_block_header_size_decode(input.data()[0]);
    if (!input.gather(block.header_size)) return false;
    if (lzma_block_header_decode(&block, nullptr, input.data()) != LZMA_OK) return false;
    lzma_filters_free(context->filters, nullptr);
    if (block.compressed_size == LZMA_VLI_UNKNOWN || block.uncompressed_size == LZMA_VLI_UNKNOWN ||
        block.uncompressed_size > hold_limit || block.compressed_size > hold_limit)
        return false;
    const auto decoded = static_cast<std::size_t>(block.uncompressed_size);
    const auto stored = static_cast<std::size_t>(lzma_block_total_size(&block));
    if (stored == 0) return false;
    // The stored bytes (twice while the input keeps them for salvage), the
    // output, and the dictionary and state of the thread decoding it.
    const std::size_t cost = stored * (salvage ? 2 : 1) + 2 * decoded + state_memory;
    // Enough blocks ahead to keep every thread busy, within the read-ahead
    // limit (one block alone may pass it).
    if (!pool->empty() && (pool->size() > threads || pool->in_flight() + cost > read_ahead_limit))
        return false;
    if (!input.gather(stored)) return false;
    if (!stream_damaged) {
        const lzma_ret added = lzma_index_hash_append(
            context->index, lzma_block_unpadded_size(&block), block.uncompressed_size);
        if (added != LZMA_OK) return false;
        // The stream's last block when its index follows.
        const bool last = has_listener() && !blocks.empty() && input.gather(stored + 1) &&
                          input.data()[stored] == 0;
        tell_block(queued_output, last);
        count_block(lzma_block_unpadded_size(&block), block.uncompressed_size);
    }

    auto job = std::make_shared<Job>();
    job->stored.assign(input.data(), input.data() + stored);
    job->decoded.resize(decoded);
    job->check = context->header.check;
    job->at = input.get_consumed();
    job->cost = cost;
    // The oldest block queued is the unit whose stored bytes are kept.
    if (pool->empty() && !whole_streams()) begin_unit();
    input.consume(stored);
    pool->push(std::move(job), cost);
    queued_output += decoded;
    return true;
}

void Decoder::finish_block() {
    const std::shared_ptr<Job> job = pool->wait_oldest();
    pool->pop_oldest(job->cost);
    queued_output -= job->decoded.size();
    // A failed block's output is held as the stream decoder's would be: its
    // failure drops it, or delivers it unverified.
    const std::size_t size = job->result == LZMA_OK ? job->decoded.size() : job->produced;
    if (size > 0) {
        std::memcpy(output.space(size), job->decoded.data(), size);
        output.commit(size);
    }
    if (job->result != LZMA_OK)
        fail_lzma(job->result, job->bad_check ? "bad block check" : "damaged block");
    if (whole_streams()) {
        if (output.held() > hold_limit) deliver(false);
        return;
    }
    deliver();
    if (!pool->empty()) begin_unit_at(pool->oldest().at);
}

bool Decoder::step_between_streams() {
    // Salvage resumes from the units it kept: it takes the steps in order.
    if (salvage || failed_ahead) return false;
    try {
        switch (state) {
            case State::block_or_index:
                if (!input.gather(1) || input.data()[0] != 0) return false;
                state = State::index;
                return true;
            case State::index:
                decode_index();
                return true;
            case State::stream_footer:
                end_stream();
                return true;
            case State::padding:
                return skip_padding();
            case State::stream_header:
                start_stream();
                return true;
            case State::block:
                return false;
        }
    } catch (...) {
        failed_ahead = std::current_exception();
    }
    return false;
}

void Decoder::fail_lzma(int code, const char* reason, bool between) const {
    // Memory is not damage: salvaging does not pass over it.
    if (salvage && (code == LZMA_MEM_ERROR || code == LZMA_MEMLIMIT_ERROR)) throw std::bad_alloc();
    fail(lzma_text(code), code, reason, between);
}

bool Decoder::advance() {
    if (threads > 0 && !pool) {
        try {
            pool = std::make_unique<Pool>(threads, kept_limit);
        } catch (const std::system_error&) {
            threads = 0;  // no thread to be had: decode on this one
        }
    }
    for (;;) {
        if (pool) {
            // Queue what can go ahead, then deliver the oldest; a block that
            // cannot go ahead, the index and what follows wait until every
            // queued block was delivered, in order.
            if (state == State::block_or_index && queue_block()) continue;
            if (!pool->empty() && step_between_streams()) continue;
            if (!pool->empty()) {
                finish_block();
                if (output.ready() > 0) return true;
                continue;
            }
            if (failed_ahead) std::rethrow_exception(std::exchange(failed_ahead, nullptr));
        }
        switch (state) {
            case State::stream_header:
                start_stream();
                break;
            case State::block_or_index:
                if (!input.gather(1)) fail_lzma(LZMA_BUF_ERROR, "data ends inside a stream");
                if (input.data()[0] == 0) {
                    if (!whole_streams()) begin_unit();
                    state = State::index;
                } else {
                    start_block();
                }
                break;
            case State::block:
                decode_block();
                if (output.ready() > 0) return true;
                break;
            case State::index:
                decode_index();
                break;
            case State::stream_footer:
                end_stream();
                if (output.ready() > 0) return true;
                break;
            case State::padding:
                if (!skip_padding()) return false;
                break;
        }
    }
}

void Decoder::start_stream() {
    if (salvage && gap_open()) {
        // Decoding goes on at this stream's start.
        resume_at(true);
    } else {
        begin_unit();
        unit_start(input.get_consumed(), queued_output);
    }
    const bool first = input.get_consumed() == 0;
    constexpr std::size_t mark_size = sizeof unit_mark::xz;
    if (input.gather(mark_size) && std::memcmp(input.data(), unit_mark::xz, mark_size) == 0)
        marked = true;
    have_stream = false;
    stream_damaged = false;
    if (!input.gather(LZMA_STREAM_HEADER_SIZE))
        fail_lzma(LZMA_BUF_ERROR,
                  first && input.size() == 0 ? "empty file" : "data ends inside a stream", !first);
    const lzma_ret result = lzma_stream_header_decode(&context->header, input.data());
    if (result != LZMA_OK)
        fail_lzma(
            result,
            result == LZMA_FORMAT_ERROR ? "bytes that are not a stream" : "damaged stream header",
            result == LZMA_FORMAT_ERROR);
    // liblzma passes over a check it cannot compute: blocks would come out
    // unverified.
    if (!lzma_check_is_supported(context->header.check))
        fail("unsupported integrity check ID " +
                 std::to_string(static_cast<unsigned>(context->header.check)),
             LZMA_UNSUPPORTED_CHECK, "unsupported integrity check");
    input.consume(LZMA_STREAM_HEADER_SIZE);
    context->index = lzma_index_hash_init(context->index, nullptr);
    if (context->index == nullptr) throw std::bad_alloc();
    have_stream = true;
    blocks.clear();
    stream_size = LZMA_STREAM_HEADER_SIZE;
    untold = false;
    state = State::block_or_index;
}

bool Decoder::resume_inside(const Resume_point& point) {
    const auto check = static_cast<lzma_check>(point.level);
    if (state != State::stream_header || salvage || point.level < 0 ||
        point.level > LZMA_CHECK_ID_MAX || !lzma_check_is_supported(check) ||
        point.member_size < LZMA_STREAM_HEADER_SIZE ||
        listed_size(point.window) != point.member_size - LZMA_STREAM_HEADER_SIZE)
        return false;
    context->index = lzma_index_hash_init(context->index, nullptr);
    if (context->index == nullptr) throw std::bad_alloc();
    lzma_vli unpadded = 0;
    lzma_vli uncompressed = 0;
    for (std::size_t at = 0; at < point.window.size();)
        if (!next_block(point.window, at, unpadded, uncompressed) ||
            lzma_index_hash_append(context->index, unpadded, uncompressed) != LZMA_OK)
            return false;
    // What the stream header said, for the footer to match.
    context->header = lzma_stream_flags{};
    context->header.version = 0;
    context->header.backward_size = LZMA_VLI_UNKNOWN;
    context->header.check = check;
    blocks = point.window;
    stream_size = point.member_size;
    have_stream = true;
    state = State::block_or_index;
    return true;
}

void Decoder::tell_block(std::uint64_t ahead, bool last) {
    untold = false;
    // The first block starts where the stream does.
    Resume_point point;
    if (blocks.empty() || !point_at(ahead, point.decoded)) return;
    point.stored = input.get_consumed();
    point.inside = true;
    point.level = static_cast<int>(context->header.check);
    point.member_size = stream_size;
    if (last || wants_point(point.decoded)) {
        point.window = blocks;
        tell_point(std::move(point));
        return;
    }
    // Listing the blocks for every block would cost the square of their
    // number.
    untold_point = std::move(point);
    untold_listed = blocks.size();
    untold = true;
}

void Decoder::tell_last_block() {
    if (!untold || !input.gather(1) || input.data()[0] != 0) return;
    untold = false;
    untold_point.window = blocks.substr(0, untold_listed);
    tell_point(std::move(untold_point));
}

void Decoder::count_block(std::uint64_t unpadded, std::uint64_t uncompressed) {
    if (!has_listener()) return;
    add_block(blocks, unpadded, uncompressed);
    stream_size += (unpadded + 3) & ~std::uint64_t{3};
}

void Decoder::start_block() {
    if (!whole_streams()) begin_unit();
    if (!stream_damaged) tell_block(queued_output);
    lzma_block& block = context->block;
    block = lzma_block{};
    block.version = 1;
    block.check = context->header.check;
    block.filters = context->filters;
    block.header_size = lzma_block_header_size_decode(input.data()[0]);
    if (!input.gather(block.header_size)) fail_lzma(LZMA_BUF_ERROR, "data ends inside a block");
    lzma_ret result = lzma_block_header_decode(&block, nullptr, input.data());
    if (result != LZMA_OK) fail_lzma(result, "damaged block header");
    input.consume(block.header_size);
    result = lzma_block_decoder(&context->stream, &block);
    // The decoder keeps its own copy of the filter options.
    lzma_filters_free(context->filters, nullptr);
    if (result != LZMA_OK) fail_lzma(result, "damaged block header");
    state = State::block;
}

void Decoder::decode_block() {
    constexpr std::size_t step = 128 * 1024;
    lzma_stream& stream = context->stream;
    if (input.size() == 0 && !input.fill()) fail_lzma(LZMA_BUF_ERROR, "data ends inside a block");
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = output.space(step);
    stream.avail_out = step;
    const lzma_ret result = lzma_code(&stream, LZMA_RUN);
    input.consume(input.size() - stream.avail_in);
    output.commit(step - stream.avail_out);
    if (result == LZMA_STREAM_END) {
        // The check and both sizes passed.
        const lzma_block& block = context->block;
        if (!stream_damaged) {
            const lzma_ret added = lzma_index_hash_append(
                context->index, lzma_block_unpadded_size(&block), block.uncompressed_size);
            if (added != LZMA_OK) fail_lzma(added, "damaged index");
            count_block(lzma_block_unpadded_size(&block), block.uncompressed_size);
            tell_last_block();
        }
        if (!whole_streams()) deliver();
        state = State::block_or_index;
        return;
    }
    if (result != LZMA_OK) {
        // All of the output the header states came out: then the check
        // failed (as the threads tell it).
        const lzma_vli size = context->block.uncompressed_size;
        fail_lzma(result,
                  result == LZMA_DATA_ERROR && size != LZMA_VLI_UNKNOWN && stream.total_out == size
                      ? "bad block check"
                      : "damaged block");
    }
    if (output.held() > hold_limit) {
        // Records of the block may be read before its end: too late for
        // its place.
        untold = false;
        deliver(false);
    }
}

void Decoder::decode_index() {
    if (input.size() == 0 && !input.fill()) fail_lzma(LZMA_BUF_ERROR, "data ends inside a stream");
    if (stream_damaged) {
        decode_index_alone();
        return;
    }
    std::size_t at = 0;
    const lzma_ret result = lzma_index_hash_decode(context->index, input.data(), &at, input.size());
    input.consume(at);
    if (result == LZMA_STREAM_END) {
        state = State::stream_footer;
        return;
    }
    if (result != LZMA_OK) fail_lzma(result, "damaged index");
}

void Decoder::decode_index_alone() {
    lzma_stream& stream = context->index_stream;
    if (!index_started) {
        lzma_index_end(context->index_found, nullptr);
        context->index_found = nullptr;
        const lzma_ret begun = lzma_index_decoder(&stream, &context->index_found, UINT64_MAX);
        if (begun != LZMA_OK) fail_lzma(begun, "damaged index");
        index_started = true;
    }
    stream.next_in = input.data();
    stream.avail_in = input.size();
    const lzma_ret result = lzma_code(&stream, LZMA_RUN);
    input.consume(input.size() - stream.avail_in);
    if (result == LZMA_STREAM_END) {
        index_started = false;
        state = State::stream_footer;
        return;
    }
    if (result != LZMA_OK) {
        index_started = false;
        fail_lzma(result, "damaged index");
    }
}

void Decoder::end_stream() {
    if (!input.gather(LZMA_STREAM_HEADER_SIZE))
        fail_lzma(LZMA_BUF_ERROR, "data ends inside a stream");
    lzma_stream_flags footer{};
    lzma_ret result = lzma_stream_footer_decode(&footer, input.data());
    // A footer's magic that does not match is damage, not another format.
    if (result == LZMA_FORMAT_ERROR) result = LZMA_DATA_ERROR;
    if (result != LZMA_OK) fail_lzma(result, "damaged stream footer");
    result = lzma_stream_flags_compare(&context->header, &footer);
    if (result != LZMA_OK) fail_lzma(result, "damaged stream footer");
    const lzma_vli index_size = stream_damaged ? lzma_index_size(context->index_found)
                                               : lzma_index_hash_size(context->index);
    if (footer.backward_size != index_size) fail_lzma(LZMA_DATA_ERROR, "damaged stream footer");
    input.consume(LZMA_STREAM_HEADER_SIZE);
    // The stream's footer checked: all of its blocks are good.
    if (whole_streams()) deliver();
    state = State::padding;
}

bool Decoder::skip_padding() {
    // Stream padding: null bytes in groups of four, then the end or a stream.
    begin_unit();
    std::uint64_t zeros = 0;
    for (;;) {
        if (input.size() == 0 && !input.fill()) {
            if (zeros % 4 != 0) fail_lzma(LZMA_DATA_ERROR, "damaged stream padding", true);
            return false;
        }
        std::size_t n = 0;
        while (n < input.size() && input.data()[n] == 0) ++n;
        zeros += n;
        input.consume(n);
        if (input.size() > 0) {
            if (zeros % 4 != 0) fail_lzma(LZMA_DATA_ERROR, "damaged stream padding", true);
            state = State::stream_header;
            return true;
        }
    }
}

void Decoder::resume() {
    // Blocks read ahead of the damaged one are read again.
    if (pool) pool->clear();
    queued_output = 0;
    index_started = false;
    if (marked) {
        state = resume_at_mark(unit_mark::xz, sizeof unit_mark::xz) ? State::stream_header
                                                                    : State::padding;
        return;
    }
    if (input.is_marked()) {
        input.rewind();
        input.unmark();
        if (input.size() > 0) input.consume(1);
    }
    // A stream header, or a block header of the stream being read: both
    // carry a CRC32, so a chance match in other bytes is rare, and a block
    // still has to pass its check.
    const lzma_check check = context->header.check;
    const bool blocks = have_stream;
    bool stream = false;
    const bool found = find(1024, 8, [&](const unsigned char* at, std::size_t size) {
        if (size >= LZMA_STREAM_HEADER_SIZE &&
            std::memcmp(at, header_magic, sizeof header_magic) == 0) {
            lzma_stream_flags flags{};
            if (lzma_stream_header_decode(&flags, at) == LZMA_OK) {
                stream = true;
                return true;
            }
        }
        if (!blocks || at[0] == 0 || (at[1] & 0x3C) != 0) return false;
        const std::size_t header_size = lzma_block_header_size_decode(at[0]);
        if (size < header_size) return false;
        lzma_filter filters[LZMA_FILTERS_MAX + 1]{};
        lzma_block block{};
        block.version = 1;
        block.check = check;
        block.filters = filters;
        block.header_size = static_cast<std::uint32_t>(header_size);
        const lzma_ret result = lzma_block_header_decode(&block, nullptr, at);
        if (result == LZMA_OK) lzma_filters_free(filters, nullptr);
        return result == LZMA_OK;
    });
    if (!found) {
        state = State::padding;
        return;
    }
    if (stream) {
        state = State::stream_header;
    } else {
        // The stream's index no longer matches the blocks read.
        stream_damaged = true;
        state = State::block_or_index;
    }
    resume_at(stream);
}

}  // namespace xz
}  // namespace IO
